#pragma once
#include <memory>
#include <string>
#include <vector>

namespace ovrin::test {

// Two network namespaces joined by a veth pair: "a" at 10.<n>.0.1/24 and "b" at 10.<n>.0.2/24,
// each with loopback up. Needs root; `create` returns none with `why` set otherwise, and tests
// skip with that message. Removed when destroyed.
class NetnsPair {
  public:
    static std::unique_ptr<NetnsPair> create(std::string* why);
    ~NetnsPair();

    const std::string& nsA() const { return a_; }
    const std::string& nsB() const { return b_; }
    const std::string& addrA() const { return addrA_; }
    const std::string& addrB() const { return addrB_; }
    // Broadcast address of the shared /24.
    const std::string& broadcast() const { return bcast_; }

    // Adds a third namespace "c", joined to b by a veth pair of its own on 10.<n>.1.0/24: c at
    // 10.<n>.1.1, b at 10.<n>.1.2. b then reaches a and c over two links, as a machine on two
    // networks does. Removed with the pair.
    bool addThird(std::string* why = nullptr);
    const std::string& nsC() const { return c_; }
    const std::string& addrC() const { return addrC_; }
    // Gives c the addresses 10.<n>.1.10 on, `count` in all (at most 240), on its link to b, as a
    // machine holding many aliases; those it had stay. Their dotted texts, or none when `ip`
    // failed.
    std::vector<std::string> addAliasesToThird(int count) const;
    // Gives c's link the link (MAC) address of a's, as a Wi-Fi repeater shows every machine
    // behind it, or a container shares its host's: b then receives frames of one source link
    // address from both. False when `ip` failed.
    bool shareLinkAddressOfA() const;

    // Runs a shell command inside a namespace; returns its exit status.
    int exec(const std::string& ns, const std::string& command) const;
    // Takes the veth link down or up again (b's end): a cut cable, no packet passes either way.
    bool setLinkUp(bool up) const;
    // Drops `percent`% of incoming UDP packets in `ns` at random (nftables numgen); 0 removes it.
    bool setIncomingUdpLoss(const std::string& ns, int percent) const;

    // Moves the calling thread into `ns` for its lifetime: sockets it opens belong there.
    class Enter {
      public:
        explicit Enter(const std::string& ns);
        ~Enter();
        bool ok() const { return ok_; }

      private:
        int self_ = -1;
        bool ok_ = false;
    };

  private:
    std::string a_, b_, addrA_, addrB_, bcast_, vethA_, vethB_;
    std::string c_, addrC_, net_;  // net_: the "10.<n>" both subnets start with
};

#define OVRIN_NETNS_OR_SKIP(var)                             \
    std::string var##_why;                                   \
    auto var = ::ovrin::test::NetnsPair::create(&var##_why); \
    if (!var) GTEST_SKIP() << "network namespaces unavailable: " << var##_why

}  // namespace ovrin::test
