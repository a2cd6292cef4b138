// The viewer session across two network namespaces: a connect that times out behind a firewall,
// and Nack recovery when the viewer's side loses 5% of incoming UDP.
#include <gtest/gtest.h>

#include <future>

#include "support/netns.h"
#include "viewer/scripted_host.h"
#include "viewer/streaming.h"
#include "viewer/viewer_session.h"

using namespace std::chrono_literals;
using namespace ovrin;
using namespace ovrin::viewer;
using namespace ovrin::test;

namespace {

constexpr uint32_t kToken = 0x5EED;

// Runs connect from inside namespace `ns`, so the session's sockets live there.
std::future<std::shared_ptr<ViewerSession>> connectFrom(const std::string& ns, ViewerParams p,
                                                        ConnectOptions o = {}) {
    return std::async(std::launch::async, [ns, p, o] {
        NetnsPair::Enter in(ns);
        if (!in.ok()) throw ViewerError("cannot enter " + ns);
        return ViewerSession::connect(p, o);
    });
}

std::unique_ptr<ScriptedHost> hostIn(const NetnsPair& net) {
    NetnsPair::Enter in(net.nsB());
    return std::make_unique<ScriptedHost>(net.addrB().c_str());
}

}  // namespace

TEST(ViewerNetns, ConnectBehindADroppingFirewallTimesOut) {
    OVRIN_NETNS_OR_SKIP(net);
    auto host = hostIn(*net);
    std::string port = std::to_string(host->tcpPort());
    ASSERT_EQ(net->exec(net->nsB(),
                        "nft \"add table inet fw; add chain inet fw in { type filter hook "
                        "input priority 0 ; } ; add rule inet fw in tcp dport " +
                            port + " drop\""),
              0);
    ViewerParams p;
    p.host = net->addrB();
    p.port = host->tcpPort();
    ConnectOptions o;
    o.connectTimeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto f = connectFrom(net->nsA(), p, o);
    std::string text;
    try {
        f.get();
    } catch (const ViewerError& e) {
        text = e.description();
    }
    EXPECT_EQ(text,
              "连接 " + net->addrB() + ":" + port + " 超时（对方没开被控端，或被防火墙拦住）");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Real time on a loaded machine can hold a resend back longer than the viewer waits for it; the
// viewer then gives that frame up and recovers with a key frame, as it should. So this test
// checks what load cannot change: frames arrive in order and intact, and frames that lost
// fragments on the way were repaired by resends. That every frame is recovered is pinned on the
// manual clock by ViewerStream.NacksRecoverEveryFrameUnder5PercentLoss.
TEST(ViewerNetns, NacksRepairFramesUnder5PercentIncomingLoss) {
    OVRIN_NETNS_OR_SKIP(net);
    auto host = hostIn(*net);
    ViewerParams p;
    p.host = net->addrB();
    p.port = host->tcpPort();
    p.password = "pw";
    auto f = connectFrom(net->nsA(), p);
    ASSERT_TRUE(host->acceptFirst(3s));
    host->sendControl(2, ScriptedHost::okAck(kToken, host->udpPort(), true).encode());
    auto session = f.get();
    ASSERT_TRUE(net->setIncomingUdpLoss(net->nsA(), 5));
    FrameLog log;
    streamFrames(*host, *session, kToken, 150, log);
    expectInOrderAndIntact(log);
    EXPECT_GT(session->stats().nacks, 0u);
    auto resent = host->resentFrames();
    size_t repaired = 0;
    {
        std::lock_guard lk(log.mu);
        for (const auto& frame : log.frames) repaired += resent.count(frame.id);
    }
    EXPECT_GT(repaired, 0u) << log.size() << " frames delivered, " << resent.size()
                            << " had resends";
    session->close();
    EXPECT_TRUE(session->waitForThreads(2s));
}
