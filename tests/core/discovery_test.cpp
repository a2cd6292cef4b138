#include "core/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/fake_host.h"
#include "wire/discovery.h"

namespace ovrin::core::discovery {
namespace {

using namespace std::chrono_literals;

uint32_t ip(const char* text) {
    return ntohl(::inet_addr(text));
}

TEST(DiscoveryTargets, SortedBroadcastsOfEveryInterfaceOnce) {
    struct Case {
        std::vector<LocalNet> nets;
        std::optional<uint32_t> routeFrom;
        std::vector<uint32_t> expect;
    };
    const Case cases[] = {
        {{{"", ip("192.168.1.20"), ip("255.255.255.0")}, {"", ip("10.0.0.5"), ip("255.0.0.0")}},
         std::nullopt,
         {ip("10.255.255.255"), ip("127.0.0.1"), ip("192.168.1.255"), ip("255.255.255.255")}},
        {{{"", ip("192.168.1.20"), ip("255.255.255.0")},
          {"", ip("192.168.1.21"), ip("255.255.255.0")}},
         std::nullopt,
         {ip("127.0.0.1"), ip("192.168.1.255"), ip("255.255.255.255")}},
        // No interface qualifies: the route toward the private ranges names the subnet.
        {{}, ip("192.168.3.7"), {ip("127.0.0.1"), ip("192.168.3.255"), ip("255.255.255.255")}},
        {{}, std::nullopt, {ip("127.0.0.1"), ip("255.255.255.255")}},
    };
    for (const auto& c : cases) {
        bool asked = false;
        auto t = probe_targets(c.nets, [&] {
            asked = true;
            return c.routeFrom;
        });
        EXPECT_EQ(t, c.expect);
        EXPECT_EQ(asked, c.nets.empty()) << "the route is asked only without interfaces";
    }
}

TEST(DiscoveryInterfaces, KeepsUsableIpv4AndLabelsFromTheKindTable) {
    auto raw = [](std::string name, const char* addr, const char* mask, bool up = true,
                  bool loop = false) {
        return RawInterface{std::move(name), up, loop, true, ip(addr), ip(mask)};
    };
    std::vector<RawInterface> list = {
        raw("eth0", "192.168.1.20", "255.255.255.0"),
        raw("wlan0", "10.0.0.5", "255.0.0.0"),
        raw("eth0", "172.16.0.2", "255.255.0.0"),  // a second address of eth0
        raw("lo", "127.0.0.1", "255.0.0.0", true, true),
        raw("eth1", "169.254.3.4", "255.255.0.0"),  // link-local
        raw("eth2", "198.19.0.1", "255.255.0.0"),   // 198.18.0.0/15
        raw("eth3", "192.168.3.7", "255.255.255.255"),
        raw("eth4", "192.168.9.1", "255.255.255.0", false),
        raw("tun0", "10.8.0.1", "255.255.255.0"),
    };
    InterfaceKindTable table{{"wlan0", 2}, {"eth0", 1}, {"eth0", 2}};
    auto nets = filter_interfaces(list, &table);
    std::vector<LocalNet> expect = {{"有线", ip("192.168.1.20"), ip("255.255.255.0")},
                                    {"Wi-Fi", ip("10.0.0.5"), ip("255.0.0.0")},
                                    {"有线", ip("172.16.0.2"), ip("255.255.0.0")},
                                    {"", ip("10.8.0.1"), ip("255.255.255.0")}};
    EXPECT_EQ(nets, expect);
    for (const auto& n : filter_interfaces(list, nullptr)) EXPECT_EQ(n.label, "");
}

Bytes reply(const std::string& name, std::vector<wire::LinkAddress> links, uint8_t os = 2) {
    wire::DiscoveryReply r;
    r.tcpPort = 47800;
    r.hostName = name;
    r.displays = {{7, 2560, 1440, true, "Built-in"}};
    r.links = std::move(links);
    r.hostOS = os;
    return r.encode();
}

TEST(DiscoveryReply, ParsesNameDisplaysAndTheAnsweringLinkKind) {
    uint32_t from = ip("192.168.1.30");
    Bytes b = reply("studio", {{htonl(ip("10.0.0.9")), 2}, {htonl(from), 1}});
    auto f = parse_probe_reply(b, from);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "studio");
    EXPECT_EQ(f->port, 47800);
    EXPECT_EQ(f->version, 2);
    EXPECT_EQ(f->os, 2);
    EXPECT_EQ(f->addr, from);
    EXPECT_EQ(f->host_link, "有线");
    EXPECT_EQ(f->local_link, "");
    ASSERT_EQ(f->displays.size(), 1u);
    EXPECT_EQ(f->displays[0].pixelWidth, 2560);
    // From an address the host does not list: no host link.
    EXPECT_EQ(parse_probe_reply(b, ip("192.168.1.31"))->host_link, "");
}

TEST(DiscoveryReply, ShortOrForeignRepliesAreRejected) {
    uint32_t from = ip("192.168.1.30");
    Bytes full = reply("studio", {{htonl(from), 2}});
    // Ends right after the interface list: os 0.
    Bytes noOs(full.begin(), full.end() - 1);
    ASSERT_TRUE(parse_probe_reply(noOs, from));
    EXPECT_EQ(parse_probe_reply(noOs, from)->os, 0);
    // Cut inside the interface entry.
    Bytes cut(full.begin(), full.end() - 3);
    EXPECT_FALSE(parse_probe_reply(cut, from));
    // No interface count at all: no entries, still valid.
    Bytes noCount(full.begin(), full.end() - 7);
    ASSERT_TRUE(parse_probe_reply(noCount, from));
    EXPECT_EQ(parse_probe_reply(noCount, from)->host_link, "");
    // A probe is not a reply; neither is a short packet.
    EXPECT_FALSE(parse_probe_reply(wire::encodeDiscoveryProbe(), from));
    EXPECT_FALSE(parse_probe_reply(ByteSpan(full.data(), 11), from));
}

Found found(std::string name, uint32_t addr, std::string hostLink = "", uint16_t port = 47800) {
    Found f;
    f.name = std::move(name);
    f.addr = addr;
    f.port = port;
    f.host_link = std::move(hostLink);
    return f;
}

TEST(DiscoveryMerge, OneEntryPerAddressAndNoLoopbackEchoOfAListedHost) {
    std::vector<Found> list;
    merge_reply(list, found("a", ip("127.0.0.1")));
    merge_reply(list, found("a", ip("192.168.1.5")));  // replaces the loopback echo
    merge_reply(list, found("a", ip("192.168.1.5")));  // limited and subnet broadcast: once
    merge_reply(list, found("a", ip("127.0.0.1")));    // echo after the real one: dropped
    merge_reply(list, found("a", ip("10.0.0.5")));     // second link of the same host: kept
    merge_reply(list, found("a", ip("192.168.1.5"), "", 5000));  // another port: another host
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].addr, ip("192.168.1.5"));
    EXPECT_EQ(list[1].addr, ip("10.0.0.5"));
    EXPECT_EQ(list[2].port, 5000);
}

// Peers answer with many distinct names from one or many addresses, before or after a real
// host's one reply. The real host is listed unless more addresses than the list holds answered
// first; no address holds more than 16 entries, the list no more than 256; flooding addresses
// that sent more than their share end within one entry of each other, and each keeps its first
// replies.
TEST(DiscoveryMerge, TheListIsSharedFairlyAmongTheAnsweringAddresses) {
    struct Case {
        const char* what;
        uint32_t addresses;   // flooding addresses, 10.0.1.0 on
        int names;            // distinct replies from each
        bool interleaved;     // one name from each address in turn, else all of one address first
        bool realFirst;       // the real host answers before the flood, else after it
        size_t fewest, most;  // entries a flooding address ends with
        bool realListed;
        size_t size;
    } cases[] = {
        {"one address, endless names", 1, 1000, false, false, 16, 16, true, 17},
        {"one address, real host first", 1, 1000, false, true, 16, 16, true, 17},
        {"16 addresses fill the list", 16, 16, false, false, 15, 16, true, 256},
        {"20 addresses", 20, 16, false, false, 12, 13, true, 256},
        {"20 addresses, interleaved", 20, 16, true, false, 12, 13, true, 256},
        {"20 addresses, real host first", 20, 16, false, true, 12, 13, true, 256},
        {"64 addresses", 64, 16, false, false, 3, 4, true, 256},
        {"64 addresses, interleaved", 64, 16, true, false, 3, 4, true, 256},
        {"64 addresses, real host first", 64, 16, false, true, 3, 4, true, 256},
        {"200 addresses", 200, 16, false, false, 1, 2, true, 256},
        // Past the list's size in addresses, a newcomer finds every address at one entry.
        {"256 addresses of one name each", 256, 1, false, false, 1, 1, false, 256},
        {"300 addresses, real host first", 300, 1, false, true, 0, 1, true, 256},
    };
    const uint32_t real = ip("10.0.0.2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Found> list;
        auto answerReal = [&] { merge_reply(list, found("studio", real)); };
        if (c.realFirst) answerReal();
        const uint32_t rounds = c.interleaved ? uint32_t(c.names) : c.addresses;
        const uint32_t inRound = c.interleaved ? c.addresses : uint32_t(c.names);
        for (uint32_t i = 0; i < rounds; ++i)
            for (uint32_t j = 0; j < inRound; ++j) {
                const uint32_t a = c.interleaved ? j : i, n = c.interleaved ? i : j;
                merge_reply(list, found("flood-" + std::to_string(n), ip("10.0.1.0") + a));
            }
        if (!c.realFirst) answerReal();

        EXPECT_EQ(list.size(), c.size);
        EXPECT_EQ(
            std::count_if(list.begin(), list.end(), [&](const Found& f) { return f.addr == real; }),
            c.realListed ? 1 : 0);
        std::map<uint32_t, std::vector<std::string>> kept;
        for (const auto& f : list)
            if (f.addr != real) kept[f.addr].push_back(f.name);
        size_t fewest = maxPerAddress, most = 0;
        for (uint32_t a = 0; a < c.addresses; ++a) {
            const auto& names = kept[ip("10.0.1.0") + a];
            fewest = std::min(fewest, names.size());
            most = std::max(most, names.size());
            for (size_t n = 0; n < names.size(); ++n)
                EXPECT_EQ(names[n], "flood-" + std::to_string(n)) << "address " << a;
        }
        EXPECT_EQ(fewest, c.fewest);
        EXPECT_EQ(most, c.most);
    }
}

// What each reply did, as the scan counts by it, and who holds its share, as the scan mutes by
// it: a repeat changes nothing, even in a full list; a newcomer takes the place of the fullest
// address's newest entry; an address at its share is dropped.
TEST(DiscoveryMerge, EachReplySaysWhatItDid) {
    std::vector<Found> list;
    for (uint32_t a = 0; a < 16; ++a)
        for (int n = 0; n < 16; ++n) {
            ASSERT_FALSE(holds_its_share(list, ip("10.0.1.0") + a));
            ASSERT_EQ(merge_reply(list, found("flood-" + std::to_string(n), ip("10.0.1.0") + a)),
                      Merged::added);
        }
    ASSERT_EQ(list.size(), maxFound);
    EXPECT_TRUE(holds_its_share(list, ip("10.0.1.0")));
    EXPECT_FALSE(holds_its_share(list, ip("10.0.0.2")));
    EXPECT_EQ(merge_reply(list, found("flood-16", ip("10.0.1.0"))), Merged::dropped);
    EXPECT_EQ(merge_reply(list, found("flood-3", ip("10.0.1.0"))), Merged::repeated);
    EXPECT_EQ(merge_reply(list, found("studio", ip("10.0.0.2"))), Merged::displaced);
    EXPECT_EQ(list.back().name, "studio");
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [](const Found& f) { return f.addr == ip("10.0.1.15"); }),
              15)
        << "the newest entry of the fullest addresses goes";
    EXPECT_FALSE(holds_its_share(list, ip("10.0.0.2")));
    EXPECT_EQ(merge_reply(list, found("studio", ip("10.0.0.2"))), Merged::repeated);
    EXPECT_EQ(merge_reply(list, found("studio", ip("127.0.0.1"))), Merged::repeated);
    // The real host's second name needs an address two entries above it: 16 ≥ 1 + 2.
    EXPECT_EQ(merge_reply(list, found("studio-2", ip("10.0.0.2"))), Merged::displaced);
    EXPECT_EQ(list.size(), maxFound);

    // 256 addresses of one entry each: no newcomer finds room, and everyone holds its share.
    list.clear();
    for (uint32_t a = 0; a < maxFound; ++a) merge_reply(list, found("one", ip("10.0.2.0") + a));
    EXPECT_EQ(merge_reply(list, found("late", ip("10.0.0.3"))), Merged::dropped);
    EXPECT_TRUE(holds_its_share(list, ip("10.0.0.3")));
    EXPECT_TRUE(holds_its_share(list, ip("10.0.2.0")));
}

TEST(DiscoveryFinish, RemovesOwnHostLabelsLinksAndSorts) {
    std::vector<LocalNet> nets = {{"有线", ip("192.168.1.20"), ip("255.255.255.0")},
                                  {"Wi-Fi", ip("10.0.0.5"), ip("255.0.0.0")},
                                  {"", ip("172.16.0.2"), ip("255.255.0.0")}};
    std::vector<Found> list = {
        found("Beta", ip("192.168.1.40"), "有线"),
        found("Alpha", ip("10.0.0.9"), "Wi-Fi"),     // Wi-Fi both sides: rank 4
        found("Alpha", ip("172.16.5.5"), ""),        // both empty: rank 2
        found("Alpha", ip("192.168.1.30"), "有线"),  // wired both sides: rank 0
        found("Alpha", ip("203.0.113.7"), "有线"),   // routed: the route leaves from Wi-Fi
        found("Me", ip("192.168.1.20")),             // this machine
        found("Me", ip("127.0.0.1")),
    };
    finish_with(list, nets, [](uint32_t a) -> std::optional<uint32_t> {
        if (a == ip("203.0.113.7")) return ip("10.0.0.5");
        return std::nullopt;
    });
    std::vector<std::pair<uint32_t, std::string>> got;
    for (auto& f : list) got.emplace_back(f.addr, f.local_link);
    std::vector<std::pair<uint32_t, std::string>> expect = {{ip("192.168.1.30"), "有线"},
                                                            {ip("172.16.5.5"), ""},
                                                            {ip("203.0.113.7"), "Wi-Fi"},
                                                            {ip("10.0.0.9"), "Wi-Fi"},
                                                            {ip("192.168.1.40"), "有线"}};
    EXPECT_EQ(got, expect);
}

TEST(DiscoveryNative, DisplayByIdElseMainElseUnknown) {
    std::vector<wire::DisplayInfo> two = {{1, 3024, 1964, true, "A"}, {2, 1920, 1080, false, "B"}};
    std::vector<wire::DisplayInfo> noMain = {{1, 3024, 1964, false, "A"},
                                             {2, 1920, 1080, false, "B"}};
    EXPECT_EQ(native_size(two, 2), std::make_pair(1920u, 1080u));
    EXPECT_EQ(native_size(two, 5), std::make_pair(3024u, 1964u));
    EXPECT_EQ(native_size(noMain, 5), std::nullopt);
}

TEST(InterfaceKinds, ReadsWirelessAndEthernetFromSysfs) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("ovrin-sysnet-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto make = [&](const std::string& name, int type, const char* extra) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "type") << type << "\n";
        if (extra) fs::create_directories(root / name / extra);
    };
    make("wlp2s0", 1, "wireless");
    make("wlan1", 1, "phy80211");
    make("enp3s0", 1, nullptr);
    make("lo", 772, nullptr);
    make("wg0", 65534, nullptr);
    auto table = read_interface_kinds(root);
    InterfaceKindTable expect{{"enp3s0", 1}, {"wlan1", 2}, {"wlp2s0", 2}};
    EXPECT_EQ(table, expect);
    fs::remove_all(root);
    EXPECT_TRUE(read_interface_kinds(root).empty());
}

TEST(DiscoveryProbe, UnresolvableNameGivesNoneAtOnce) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe("no-such-host.invalid", 47800, 450ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
}

TEST(DiscoveryLoopback, ProbeFindsALocalHostWhichDiscoverLeavesOut) {
    test::FakeHost::Options o;
    o.name = "loop-host";
    std::string why;
    auto host = test::FakeHost::start(o, &why);
    ASSERT_TRUE(host) << why;
    auto f = probe("127.0.0.1", host->port(), 450ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "loop-host");
    EXPECT_EQ(f->port, host->port());
    // A session request learns the native size of its display from the same probe.
    SessionRequest req;
    req.host = "127.0.0.1";
    req.port = host->port();
    req.display_id = 5;  // not listed: the main display
    resolve_native(req);
    EXPECT_EQ(req.native, std::make_pair(1920u, 1080u));
    // The host answering on this machine is this machine's own host.
    for (const auto& e : discover(host->port(), 300ms)) EXPECT_NE(e.name, "loop-host");
}

}  // namespace
}  // namespace ovrin::core::discovery
