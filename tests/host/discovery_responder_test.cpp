#include "host/transport/discovery_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/computer_name.h"
#include "base/socket.h"
#include "host/host_error.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::host;

namespace {

struct Client {
    Fd fd{socket(AF_INET, SOCK_DGRAM, 0)};
    uint16_t port() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void send(uint16_t to, const Bytes& b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::optional<Bytes> recv(int ms = 300) {
        if (!waitReadable(fd.get(), ms)) return std::nullopt;
        Bytes b(4096);
        ssize_t n = ::recv(fd.get(), b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

std::vector<wire::DisplayInfo> twoDisplays() {
    return {{11, 1920, 1080, true, "DP-1"}, {12, 2560, 1440, false, "HDMI-1"}};
}

TEST(DiscoveryResponder, AnswersProbesToTheirSourceWhileEnabled) {
    DiscoveryResponder r(0, 47800, twoDisplays, [] { return std::string("studio"); });
    r.start();
    Client c;
    c.send(r.boundPort(), wire::encodeDiscoveryProbe());
    auto reply = c.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[8], 2);
    EXPECT_EQ((*reply)[10] | (*reply)[11] << 8, 47800);
    auto d = wire::DiscoveryReply::decode(*reply);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hostName, "studio");
    EXPECT_EQ(d->displays, twoDisplays());
    EXPECT_EQ(d->hostOS, wire::HostOS::linux_);
    for (const auto& l : d->links) EXPECT_NE(l.addr, htonl(INADDR_LOOPBACK));

    // An 8-byte probe (no version) is answered; a reply kind or a foreign magic is not.
    c.send(r.boundPort(), Bytes{'V', 'Q', 0x30, 0, 0, 0, 0, 0});
    EXPECT_TRUE(c.recv());
    c.send(r.boundPort(), Bytes{'V', 'Q', 0x31, 0, 0, 0, 0, 0, 2, 0});
    c.send(r.boundPort(), Bytes{'Q', 'V', 0x30, 0, 0, 0, 0, 0, 2, 0});
    EXPECT_FALSE(c.recv(200));

    r.setEnabled(false);
    c.send(r.boundPort(), wire::encodeDiscoveryProbe());
    EXPECT_FALSE(c.recv(200));
    r.setEnabled(true);
    c.send(r.boundPort(), wire::encodeDiscoveryProbe());
    EXPECT_TRUE(c.recv());
}

TEST(DiscoveryResponder, ReplyAlwaysFitsWhatClientsAccept) {
    std::vector<wire::DisplayInfo> many;
    for (uint32_t i = 0; i < 17; ++i)
        many.push_back({i, 3840, 2160, i == 0, std::string(300, 'n')});
    std::vector<wire::LinkAddress> links(20, {inet_addr("10.0.0.1"), 1});
    Bytes b = DiscoveryResponder::buildReply(47800, std::string(300, 'h'), many, links);
    EXPECT_LE(b.size(), wire::maxDiscoveryReply);
    auto d = wire::DiscoveryReply::decode(b);
    ASSERT_TRUE(d);
    EXPECT_GE(d->displays.size(), 1u);
    EXPECT_EQ(d->displays[0].isMain, true);  // the main display stays: it comes first
    EXPECT_EQ(d->links.size(), 16u);

    Bytes small = DiscoveryResponder::buildReply(1, "x", twoDisplays(), links);
    EXPECT_EQ(wire::DiscoveryReply::decode(small)->displays.size(), 2u);
}

TEST(DiscoveryResponder, BindFailureNamesThePortAndErrno) {
    DiscoveryResponder first(0, 1, nullptr, nullptr);
    // A plain socket without SO_REUSEPORT holding a port makes the responder's bind fail.
    Fd holder(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    try {
        DiscoveryResponder r(port, 1, nullptr, nullptr);
        FAIL() << "bind should fail";
    } catch (const HostError& e) {
        EXPECT_EQ(std::string(e.what()), "discovery bind :" + std::to_string(port) + ": errno 98");
        EXPECT_EQ(e.kind(), HostError::Kind::socket);
    }
}

TEST(ComputerName, PrettyHostnameThenHostName) {
    auto path = std::string("/tmp/ovrin-machine-info-") + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "w");
    fputs("CHASSIS=desktop\nPRETTY_HOSTNAME=\"Lab \\\"A\\\" 机\"\n", f);
    fclose(f);
    EXPECT_EQ(computerName(path), "Lab \"A\" 机");
    f = fopen(path.c_str(), "w");
    fputs("PRETTY_HOSTNAME=\n", f);
    fclose(f);
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    EXPECT_EQ(computerName(path), h);
    remove(path.c_str());
}

}  // namespace
