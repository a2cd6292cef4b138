#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "support/process.h"

namespace ovrin::test {

std::unique_ptr<NetnsPair> NetnsPair::create(std::string* why) {
    auto fail = [&](const std::string& m) -> std::unique_ptr<NetnsPair> {
        if (why) *why = m;
        return nullptr;
    };
    if (geteuid() != 0) return fail("needs root");
    static std::atomic<int> counter{0};
    int n = (getpid() * 7 + counter++) % 200 + 20;
    auto p = std::unique_ptr<NetnsPair>(new NetnsPair());
    std::string tag = std::to_string(getpid()) + "x" + std::to_string(n);
    p->a_ = "ovrin-a-" + tag;
    p->b_ = "ovrin-b-" + tag;
    // Interface names are limited to 15 bytes.
    p->vethA_ = "ova" + std::to_string(n) + "x" + std::to_string(getpid() % 100000);
    p->vethB_ = "ovb" + std::to_string(n) + "x" + std::to_string(getpid() % 100000);
    p->addrA_ = "10." + std::to_string(n) + ".0.1";
    p->addrB_ = "10." + std::to_string(n) + ".0.2";
    p->bcast_ = "10." + std::to_string(n) + ".0.255";
    p->net_ = "10." + std::to_string(n);
    std::string script =
        "set -e; ip netns add " + p->a_ + "; ip netns add " + p->b_ + "; ip link add " + p->vethA_ +
        " type veth peer name " + p->vethB_ + "; ip link set " + p->vethA_ + " netns " + p->a_ +
        "; ip link set " + p->vethB_ + " netns " + p->b_ + "; ip -n " + p->a_ + " addr add " +
        p->addrA_ + "/24 broadcast " + p->bcast_ + " dev " + p->vethA_ + "; ip -n " + p->b_ +
        " addr add " + p->addrB_ + "/24 broadcast " + p->bcast_ + " dev " + p->vethB_ + "; ip -n " +
        p->a_ + " link set lo up; ip -n " + p->b_ + " link set lo up" + "; ip -n " + p->a_ +
        " link set " + p->vethA_ + " up; ip -n " + p->b_ + " link set " + p->vethB_ + " up";
    if (shell("(" + script + ") >/dev/null 2>&1") != 0) {
        shell("ip netns del " + p->a_ + " 2>/dev/null; ip netns del " + p->b_ + " 2>/dev/null");
        p->a_.clear();
        return fail("ip netns/veth set-up failed");
    }
    return p;
}

NetnsPair::~NetnsPair() {
    if (a_.empty()) return;
    shell("ip netns del " + a_ + " >/dev/null 2>&1; ip netns del " + b_ + " >/dev/null 2>&1");
    if (!c_.empty()) shell("ip netns del " + c_ + " >/dev/null 2>&1");
}

bool NetnsPair::addThird(std::string* why) {
    if (!c_.empty()) return true;
    const std::string tag = a_.substr(std::string("ovrin-a-").size());
    const std::string ns = "ovrin-c-" + tag;
    // Interface names are limited to 15 bytes: "ovc"/"ovd" and the same number as a's and b's.
    const std::string vethC = "ovc" + vethA_.substr(3), vethB = "ovd" + vethA_.substr(3);
    const std::string addrC = net_ + ".1.1", addrB = net_ + ".1.2", bcast = net_ + ".1.255";
    const std::string script =
        "set -e; ip netns add " + ns + "; ip link add " + vethC + " type veth peer name " + vethB +
        "; ip link set " + vethC + " netns " + ns + "; ip link set " + vethB + " netns " + b_ +
        "; ip -n " + ns + " addr add " + addrC + "/24 broadcast " + bcast + " dev " + vethC +
        "; ip -n " + b_ + " addr add " + addrB + "/24 broadcast " + bcast + " dev " + vethB +
        "; ip -n " + ns + " link set lo up; ip -n " + ns + " link set " + vethC + " up; ip -n " +
        b_ + " link set " + vethB + " up";
    if (shell("(" + script + ") >/dev/null 2>&1") != 0) {
        shell("ip netns del " + ns + " 2>/dev/null; ip -n " + b_ + " link del " + vethB +
              " 2>/dev/null");
        if (why) *why = "third namespace set-up failed";
        return false;
    }
    c_ = ns;
    addrC_ = addrC;
    return true;
}

std::vector<std::string> NetnsPair::addAliasesToThird(int count) const {
    if (c_.empty() || count < 0 || count > 240) return {};
    const std::string vethC = "ovc" + vethA_.substr(3);
    std::vector<std::string> out;
    std::string script = "set -e";
    for (int i = 0; i < count; ++i) {
        out.push_back(net_ + ".1." + std::to_string(10 + i));
        script += "; ip -n " + c_ + " addr replace " + out.back() + "/24 dev " + vethC;
    }
    if (shell("(" + script + ") >/dev/null 2>&1") != 0) return {};
    return out;
}

bool NetnsPair::shareLinkAddressOfA() const {
    if (c_.empty()) return false;
    const std::string vethC = "ovc" + vethA_.substr(3);
    // b forgets the link addresses it learnt, as it would in time: it learns c's anew.
    return shell("(ip -n " + c_ + " link set " + vethC + " address $(ip netns exec " + a_ +
                 " cat /sys/class/net/" + vethA_ + "/address) && ip -n " + b_ +
                 " neigh flush all) >/dev/null 2>&1") == 0;
}

int NetnsPair::exec(const std::string& ns, const std::string& command) const {
    return shell("ip netns exec " + ns + " sh -c '" + command + "'");
}

bool NetnsPair::setLinkUp(bool up) const {
    return shell("ip -n " + b_ + " link set " + vethB_ + (up ? " up" : " down")) == 0;
}

bool NetnsPair::setIncomingUdpLoss(const std::string& ns, int percent) const {
    std::string base = "ip netns exec " + ns + " nft ";
    shell(base + "delete table inet ovrinloss >/dev/null 2>&1");
    if (percent <= 0) return true;
    std::string rules =
        "add table inet ovrinloss; "
        "add chain inet ovrinloss in { type filter hook input priority 0 ; } ; "
        "add rule inet ovrinloss in meta l4proto udp numgen random mod 100 < " +
        std::to_string(percent) + " drop";
    return shell(base + "'" + rules + "' >/dev/null 2>&1") == 0;
}

NetnsPair::Enter::Enter(const std::string& ns) {
    self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (self_ >= 0 && target >= 0) ok_ = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

NetnsPair::Enter::~Enter() {
    if (self_ >= 0) {
        if (ok_) setns(self_, CLONE_NEWNET);
        close(self_);
    }
}

}  // namespace ovrin::test
