// The real interface check against a link named awdl0 in a private namespace, with a fake runner:
// the guard sees it up, runs the fixed command line, and sees nothing once it is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/net_interfaces.h"
#include "host/awdl_guard.h"
#include "support/netns.h"
#include "support/process.h"

using namespace ovrin;
using namespace ovrin::host;
using namespace std::chrono_literals;

namespace {

class RealLinkFakeRunner : public AwdlSystem {
  public:
    explicit RealLinkFakeRunner(std::string ns) : ns_(std::move(ns)) {}
    std::optional<std::string> interfaceNameForIPv4(uint32_t) override { return "wlan0"; }
    std::set<std::string> wifiInterfaceNames() override { return {"wlan0"}; }
    bool isInterfaceUp(const std::string& name) override {
        // Look at the namespace's links from a thread that has entered it.
        test::NetnsPair::Enter in(ns_);
        return in.ok() && ovrin::isInterfaceUp(name);
    }
    bool interfaceExists(const std::string& name) override {
        test::NetnsPair::Enter in(ns_);
        return in.ok() && ovrin::interfaceExists(name);
    }
    bool runPrivileged(const std::vector<std::string>& args) override {
        std::string line = "/usr/bin/sudo";
        for (const auto& a : args) line += " " + a;
        commands.push_back(line);
        // Do what ifconfig would, inside the namespace.
        return test::shell("ip -n " + ns_ + " link set awdl0 " + args.back()) == 0;
    }
    std::vector<std::string> commands;

  private:
    std::string ns_;
};

TEST(AwdlGuardNetns, DownAndUpAgainstARealAwdl0Link) {
    OVRIN_NETNS_OR_SKIP(net);
    ASSERT_EQ(test::shell("ip -n " + net->nsA() +
                          " link add awdl0 type veth peer name awdl0p && "
                          "ip -n " +
                          net->nsA() + " link set awdl0 up"),
              0);
    auto dir =
        std::filesystem::temp_directory_path() / ("ovrin-awdl-ns-" + std::to_string(getpid()));
    auto sys = std::make_shared<RealLinkFakeRunner>(net->nsA());
    auto g = AwdlGuard::make(sys, dir / "awdl-down", {50ms, 200ms});
    auto h = g->acquireForAddress(inet_addr("192.168.1.20"), "session for 192.168.1.5");
    ASSERT_TRUE(h);
    EXPECT_TRUE(g->state().downedByUs);
    EXPECT_FALSE(sys->isInterfaceUp("awdl0"));
    h->release();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (g->state().downedByUs && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(g->state().downedByUs);
    EXPECT_TRUE(sys->isInterfaceUp("awdl0"));
    EXPECT_EQ(sys->commands,
              (std::vector<std::string>{"/usr/bin/sudo -n /sbin/ifconfig awdl0 down",
                                        "/usr/bin/sudo -n /sbin/ifconfig awdl0 up"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
