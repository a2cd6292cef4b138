// The ovrin program's network modes against a scripted host: --headless on loopback and
// --discover across two network namespaces; and every command line its usage text shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/socket.h"
#include "core/config.h"
#include "support/discovery_flood.h"
#include "support/fake_host.h"
#include "support/host_program.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/test_folder.h"
#include "support/xvfb.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<Process> runOvrin(const std::vector<std::string>& args,
                                  Process::Options opts = {}) {
    std::vector<std::string> argv = {builtProgram("ovrin")};
    argv.insert(argv.end(), args.begin(), args.end());
    // A private config home: no saved hosts or passwords leak in from the machine.
    opts.env["XDG_CONFIG_HOME"] = "/nonexistent-ovrin-test";
    return Process::start(argv, opts);
}

size_t countLines(const std::string& text, const std::regex& re) {
    size_t n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        ++n;
    return n;
}

TEST(EntryHeadless, PrintsAStatisticsLineEachSecondAndExitsZero) {
    FakeHost::Options o;
    o.name = "bench\x1b[31mhost";  // a hostile name must not reach the terminal raw
    std::string why;
    auto host = FakeHost::start(o, &why);
    ASSERT_TRUE(host) << why;
    host->startStream(60, [](uint32_t id) { return id % 30 == 1 ? 20000 : 3000; });
    auto p = runOvrin({"127.0.0.1", "--port", std::to_string(host->port()), "--headless",
                       "--seconds", "3", "--password", "123456"});
    ASSERT_TRUE(p);
    auto status = p->wait(15s);
    ASSERT_TRUE(status);
    std::string err = p->stderrText();
    EXPECT_EQ(*status, 0) << err;
    EXPECT_NE(err.find("connected to bench\\x1b[31mhost: H.264 1920x1080@60 8000 kbps, audio "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_GE(countLines(err, std::regex(R"(fps\s+[0-9.]+ Mbit/s)")), 2u) << err;
    EXPECT_NE(err.find("received "), std::string::npos) << err;
    ASSERT_TRUE(host->hello());
    EXPECT_EQ(host->hello()->password, "123456");
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A FIFO for --dump in a private folder, removed with it.
struct Fifo {
    Fifo() {
        dir = fs::temp_directory_path() /
              ("ovrin-fifo-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
        fs::create_directories(dir);
        path = (dir / "stream").string();
        ok = ::mkfifo(path.c_str(), 0600) == 0;
    }
    ~Fifo() { fs::remove_all(dir); }
    fs::path dir;
    std::string path;
    bool ok = false;
    static inline int serial = 0;
};

// --seconds holds whatever the dump target does, and a stream cut short is a failure: a FIFO
// nobody opens for reading, or one whose reader never reads, is given up and the run ends with
// status 1 and the error naming the file. The first stream is large enough to give the dump up
// during the run, the second only at its end.
TEST(EntryHeadless, ADumpNobodyReadsIsGivenUpAndTheRunFailsOnTime) {
    for (const bool readerOpen : {false, true}) {
        SCOPED_TRACE(readerOpen ? "a reader that never reads" : "no reader");
        auto host = FakeHost::start({});
        ASSERT_TRUE(host);
        const size_t frameSize = readerOpen ? 3000 : 200000;
        host->startStream(60, [&](uint32_t) { return frameSize; });
        Fifo fifo;
        ASSERT_TRUE(fifo.ok);
        Fd reader;
        if (readerOpen) reader = Fd(::open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        auto p = runOvrin({"127.0.0.1", "--port", std::to_string(host->port()), "--password", "pw",
                           "--headless", "--seconds", "3", "--dump", fifo.path});
        ASSERT_TRUE(p);
        auto status = p->wait(60s);
        ASSERT_TRUE(status) << "the run did not end\n" << p->stderrText();
        const std::string err = p->stderrText();
        EXPECT_EQ(*status, 1) << err;
        EXPECT_EQ(occurrences(err, "\nerror: dump " + fifo.path + ": takes no more data ("), 1u)
            << err;
        EXPECT_EQ(occurrences(err, "takes no more data"), 1u) << err;
    }
}

// As a person runs it against a real ovrin-host: `--headless --seconds 4 --dump FIFO`, the
// FIFO's reader open but never reading. What could not be written makes the run fail.
TEST(EntryHeadless, ADumpCutShortFromARealHostExitsOne) {
    std::string why;
    auto desktop = startChangingDesktop({640, 480, 24, {}}, 20ms, &why);
    ASSERT_TRUE(desktop) << why;
    const fs::path home = freshTestFolder("ovrin-dump-cut-short");
    // Removed on every way out, after the host that writes into it has stopped.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removeHome(
        &home, [](const fs::path* p) { fs::remove_all(*p); });
    uint16_t port = 0;
    auto host = startHostProgram(port, "246810", programEnv(home, desktop->xvfb->display()));
    ASSERT_TRUE(host) << "ovrin-host did not start";
    Fifo fifo;
    ASSERT_TRUE(fifo.ok);
    Fd reader(::open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    // The smallest pipe the kernel gives (one page), so a few seconds of stream overfill it.
    ASSERT_GT(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);

    auto p = runOvrin({"127.0.0.1", "--port", std::to_string(port), "--password", "246810",
                       "--headless", "--seconds", "4", "--dump", fifo.path});
    ASSERT_TRUE(p);
    auto status = p->wait(60s);
    ASSERT_TRUE(status) << "the run did not end\n" << p->stderrText();
    const std::string err = p->stderrText();
    EXPECT_NE(err.find("connected to "), std::string::npos) << err;
    EXPECT_EQ(*status, 1) << err;
    EXPECT_EQ(occurrences(err, "\nerror: dump " + fifo.path + ": takes no more data ("), 1u) << err;
}

// A reader that goes away ends the run with the write's error (status 1), not silently by
// SIGPIPE.
TEST(EntryHeadless, ADumpReaderThatGoesAwayEndsTheRunWithItsError) {
    auto host = FakeHost::start({});
    ASSERT_TRUE(host);
    host->startStream(60, [](uint32_t) { return 3000; });
    Fifo fifo;
    ASSERT_TRUE(fifo.ok);
    Fd reader(::open(fifo.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto p = runOvrin({"127.0.0.1", "--port", std::to_string(host->port()), "--password", "pw",
                       "--headless", "--seconds", "30", "--dump", fifo.path});
    ASSERT_TRUE(p);
    // The stream reaches the reader, which then closes its end.
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::read(reader.get(), buf, sizeof buf) <= 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    reader = Fd();
    auto status = p->wait(30s);
    ASSERT_TRUE(status) << p->stderrText();
    EXPECT_EQ(*status, 1) << p->stderrText();
    EXPECT_NE(p->stderrText().find("error: dump " + fifo.path + ": Broken pipe\n"),
              std::string::npos)
        << p->stderrText();
}

// A dump file that cannot be opened ends the run before any host is asked for a session, and
// the error names the file.
TEST(EntryHeadless, ADumpThatCannotBeOpenedFailsFirstAndIsNamed) {
    auto host = FakeHost::start({});
    ASSERT_TRUE(host);
    const fs::path folder = freshTestFolder("ovrin-dump-open");
    struct Case {
        std::string path, reason;
    } cases[] = {{(folder / "missing" / "stream.h264").string(), "No such file or directory"},
                 {folder.string(), "Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto p = runOvrin({"127.0.0.1", "--port", std::to_string(host->port()), "--password", "pw",
                           "--headless", "--seconds", "1", "--dump", c.path});
        ASSERT_TRUE(p);
        auto status = p->wait(30s);
        ASSERT_TRUE(status) << p->stderrText();
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(p->stderrText(), "error: dump " + c.path + ": " + c.reason + "\n");
    }
    EXPECT_TRUE(host->hellos().empty()) << "a host was asked for a session";
    fs::remove_all(folder);
}

TEST(EntryHeadless, RefusedHandshakeExitsOneWithTheText) {
    struct Case {
        uint8_t status;
        std::string text;
    } cases[] = {{1, "error: 密码错误 (wrong password)\n"},
                 {2, "error: 版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)\n"}};
    for (const auto& c : cases) {
        FakeHost::Options o;
        o.status = c.status;
        auto host = FakeHost::start(o);
        ASSERT_TRUE(host);
        auto p = runOvrin(
            {"127.0.0.1", "--port", std::to_string(host->port()), "--headless", "--password", "x"});
        auto status = p->wait(20s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_NE(p->stderrText().find(c.text), std::string::npos) << p->stderrText();
    }
}

// A host that closes the connection in the middle of a headless session: the program says so in
// words, on its last line, and exits 1.
TEST(EntryHeadless, AHostThatClosesTheConnectionIsNamedAndExitsOne) {
    auto host = FakeHost::start({});
    ASSERT_TRUE(host);
    auto p = runOvrin(
        {"127.0.0.1", "--port", std::to_string(host->port()), "--headless", "--password", "x"});
    ASSERT_TRUE(host->waitForMediaClient(20s)) << p->stderrText();
    host->closeControl();
    auto status = p->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(p->stderrText().ends_with("\nerror: the host closed the connection\n"))
        << p->stderrText();
}

// `ovrin` with `args`, its standard output sent to /dev/full: every write there fails with
// ENOSPC, as on a full disk.
std::unique_ptr<Process> runOvrinIntoFullDevice(const std::vector<std::string>& args,
                                                Process::Options opts = {}) {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                     builtProgram("ovrin")};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.env["XDG_CONFIG_HOME"] = "/nonexistent-ovrin-test";
    return Process::start(argv, opts);
}

// A host saved with its password, then config.json cut short while the disk is full: `ovrin
// --headless` started then, and again once there is room, connects with the saved password each
// time. The full disk must not turn into a missing file, which the next start would take for the
// user's reset of every saved host.
TEST(EntryConfig, AFullDiskNeverCostsTheSavedPassword) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as a full disk";
    const fs::path home = freshTestFolder("ovrin-full-disk");
    std::string why;
    auto disk = SmallDisk::mount(home, 64 * 1024, &why);
    ASSERT_TRUE(disk) << why;
    auto host = FakeHost::start({}, &why);
    ASSERT_TRUE(host) << why;
    host->startStream(30, [](uint32_t) { return 3000; });
    core::Config saved;
    saved.remember({"127.0.0.1", host->port(), "pc", "135790", 0, 0, std::nullopt});
    const fs::path file = home / "ovrin" / "config.json";
    fs::create_directories(file.parent_path());
    const std::string text = saved.text();
    std::ofstream(file) << text;

    // Starts the program without a password; its log.
    auto start = [&](const std::string& when) {
        SCOPED_TRACE(when);
        const size_t hellos = host->hellos().size();
        Process::Options o;
        o.env["XDG_CONFIG_HOME"] = home.string();
        auto p = Process::start({builtProgram("ovrin"), "127.0.0.1", "--port",
                                 std::to_string(host->port()), "--headless", "--seconds", "1"},
                                o);
        if (!p) {
            ADD_FAILURE() << "ovrin did not start";
            return std::string();
        }
        EXPECT_EQ(p->wait(30s), 0) << p->stderrText();
        const auto got = host->hellos();
        EXPECT_EQ(got.size(), hellos + 1) << p->stderrText();
        if (got.size() > hellos) {
            EXPECT_EQ(got.back().password, "135790");
        }
        return p->stderrText();
    };
    start("the first start, which keeps the record as the last good one");
    std::ofstream(file, std::ios::trunc) << text.substr(0, text.size() / 2);
    ASSERT_TRUE(disk->fill());
    const std::string full = start("a start on the full disk");
    EXPECT_NE(full.find("config.json could not be read; left in place"), std::string::npos) << full;
    EXPECT_TRUE(fs::exists(file));
    disk->free();
    const std::string after = start("a start once there is room");
    EXPECT_NE(after.find("config.json could not be read; moved aside"), std::string::npos) << after;
    start("the start after that");
    std::ifstream in(file);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(core::Config::parse(now), saved);
    disk.reset();
    fs::remove_all(home);
}

// Output that cannot be written is a failure: status 1 and the reason, for the usage text
// (asked for, or shown for a command line without a host) and for a --discover that found none.
TEST(EntryOutput, AnOutputThatCannotBeWrittenExitsOne) {
    const std::vector<std::string> cases[] = {
        {"--help"}, {"--headless"}, {"--port", "1", "--discover"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        auto p = runOvrinIntoFullDevice(args);
        ASSERT_TRUE(p);
        auto status = p->wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(p->stderrText(), "error: standard output: No space left on device\n");
    }
}

// `ovrin --discover` for hosts on `port`, run inside network namespace `netns`.
std::unique_ptr<Process> discoverIn(const std::string& netns, uint16_t port) {
    Process::Options o;
    o.netns = netns;
    return runOvrin({"--port", std::to_string(port), "--discover"}, o);
}

// The viewer's machine is on two networks: a real ovrin-host on one, on the other a peer that
// answers each probe with many distinct replies (names, ports, displays): thousands from one
// address, or 16 from each of 20 or 64 addresses it holds, more than the list's 256. Its frames
// may come from the real host's own link address, as from behind one Wi-Fi repeater. Every scan
// of `ovrin --discover` lists the real host, keeps no more than 16 of any flooding address (all
// 16 when there is one), and says once that it dropped replies and muted senders.
struct FloodCase {
    int addresses;  // 0: the peer's own address only
    int replies;
    bool sharesLink;  // the peer's link address is the real host's
};

void expectFloodsHideNoRealHost(std::initializer_list<FloodCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses" +
                     (c.sharesLink ? ", the real host's link address" : ""));
        OVRIN_NETNS_OR_SKIP(net);
        std::string why;
        ASSERT_TRUE(net->addThird(&why)) << why;
        if (c.sharesLink) {
            ASSERT_TRUE(net->shareLinkAddressOfA());
        }
        DiscoveryFlood::Options f;
        if (c.addresses > 0) {
            f.from = net->addAliasesToThird(c.addresses);
            ASSERT_EQ(f.from.size(), size_t(c.addresses));
        }
        auto xvfb = Xvfb::start({640, 480, 24, {}}, &why);
        ASSERT_TRUE(xvfb) << why;
        const fs::path home = freshTestFolder("ovrin-flood");
        // Removed on every way out, after the host that writes into it has stopped.
        const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removeHome(
            &home, [](const fs::path* p) { fs::remove_all(*p); });
        uint16_t port = 0;
        auto host = startHostProgram(port, "246810", programEnv(home, xvfb->display(), net->nsA()));
        ASSERT_TRUE(host) << "ovrin-host did not start";
        f.port = port;
        f.netns = net->nsC();
        f.replies = c.replies;
        auto flood = DiscoveryFlood::start(f, &why);
        ASSERT_TRUE(flood) << why;

        // Lines of --discover: "<address>:<port>  <name>  (v2)".
        const std::regex line("([0-9.]+):([0-9]+)  ([^\n]*)  \\(v2\\)\n");
        const std::string floodNet = net->addrC().substr(0, net->addrC().rfind('.') + 1);
        for (int scan = 1; scan <= 3; ++scan) {
            SCOPED_TRACE("scan " + std::to_string(scan));
            auto d = discoverIn(net->nsB(), port);
            auto status = d->wait(60s);
            ASSERT_TRUE(status) << "--discover did not end";
            EXPECT_EQ(*status, 0) << d->stderrText();
            const std::string out = d->stdoutText();
            size_t real = 0, hosts = 0;
            std::map<std::string, size_t> flooded;
            for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m) {
                ++hosts;
                const std::string addr = (*m)[1];
                if (addr == net->addrA() && (*m)[2] == std::to_string(port)) ++real;
                if (addr.starts_with(floodNet) &&
                    std::regex_match((*m)[3].str(), std::regex("flood-[0-9]+")))
                    ++flooded[addr];
            }
            EXPECT_EQ(real, 1u) << out;
            EXPECT_LE(hosts, 256u);
            EXPECT_FALSE(flooded.empty()) << out;
            for (const auto& [addr, n] : flooded) {
                EXPECT_LE(n, 16u) << addr;
                if (c.addresses == 0) {
                    EXPECT_EQ(n, 16u) << addr;
                }
            }
            EXPECT_EQ(countLines(d->stderrText(),
                                 std::regex("discovery: dropped [0-9]+ replies past 16 hosts per "
                                            "address or 256 in all, shared among the answering "
                                            "addresses; muted [1-9][0-9]* senders past their "
                                            "share\n")),
                      1u)
                << d->stderrText();
        }
        EXPECT_GE(flood->probes(), 1u);
    }
}

TEST(EntryDiscover, AFloodingPeerHidesNoRealHost) {
    expectFloodsHideNoRealHost({{0, 3000, false}, {20, 16, false}, {64, 16, false}});
}

TEST(EntryDiscover, AFloodingPeerOnTheRealHostsLinkAddressHidesItNot) {
    expectFloodsHideNoRealHost({{0, 3000, true}, {20, 16, true}});
}

TEST(EntryDiscover, ListsAHostInAnotherNamespace) {
    OVRIN_NETNS_OR_SKIP(net);
    FakeHost::Options o;
    o.name = "lab\x07host";
    o.netns = net->nsA();
    o.displays = {{5, 2560, 1440, true, "DP-1"}, {6, 1920, 1080, false, "HDMI-1"}};
    auto host = FakeHost::start(o);
    ASSERT_TRUE(host);
    auto p = discoverIn(net->nsB(), host->port());
    auto status = p->wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << p->stderrText();
    std::string out = p->stdoutText();
    EXPECT_NE(
        out.find(net->addrA() + ":" + std::to_string(host->port()) + "  lab\\x07host  (v2)\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("    display 5  2560×1440 main  DP-1\n    display 6  1920×1080  HDMI-1\n"),
              std::string::npos)
        << out;

    // The same list sent to a full disk is a failure.
    Process::Options in;
    in.netns = net->nsB();
    auto full = runOvrinIntoFullDevice({"--port", std::to_string(host->port()), "--discover"}, in);
    auto fullStatus = full->wait(15s);
    ASSERT_TRUE(fullStatus);
    EXPECT_EQ(*fullStatus, 1);
    EXPECT_EQ(full->stderrText(), "error: standard output: No space left on device\n");

    auto none = discoverIn(net->nsB(), 1);
    ASSERT_TRUE(none->wait(15s));
    EXPECT_EQ(none->stdoutText(), "no ovrin hosts found\n");
}

// The usage text as a person reads it: a line whose first word (after "usage:") names a program
// is a command line, a line that starts with two spaces and "--" an option with its value words;
// either runs up to the two spaces before its explanation.
struct Usage {
    std::vector<std::vector<std::string>> commands, options;
};

Usage readUsage(const std::string& text) {
    Usage u;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string_view l = line;
        if (l.starts_with("usage:")) l.remove_prefix(6);
        const bool option = l.starts_with("  --");
        l.remove_prefix(std::min(l.find_first_not_of(' '), l.size()));
        std::istringstream in{std::string(l.substr(0, l.find("  ")))};
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (option)
            u.options.push_back(words);
        else if (!words.empty() && (words[0] == "ovrin" || words[0] == "ovrin-host"))
            u.commands.push_back(words);
    }
    return u;
}

// Every command line `ovrin --help` shows runs: none is refused, each either ends with status 0
// or is seen working (the application's instance socket, the host's Hello, ovrin-host's
// password line). Value words get safe stand-ins: a scripted host on loopback, a short
// --seconds, a dump file in a private folder. "[options]" runs twice with every option: once
// headless to its end, once as the window session it opens; --discover, which lists and exits
// whatever follows, runs on its own.
TEST(EntryUsage, EveryCommandLineTheUsageShowsRuns) {
    auto help = runOvrin({"--help"});
    ASSERT_TRUE(help);
    ASSERT_EQ(help->wait(30s), 0);
    const Usage usage = readUsage(help->stdoutText());
    ASSERT_GE(usage.commands.size(), 3u) << help->stdoutText();
    ASSERT_GE(usage.options.size(), 10u) << help->stdoutText();

    std::string why;
    auto xvfb = Xvfb::start({1024, 768, 24, {}}, &why);
    ASSERT_TRUE(xvfb) << why;
    auto host = FakeHost::start({}, &why);
    ASSERT_TRUE(host) << why;
    const fs::path root = fs::temp_directory_path() / ("ovrin-usage-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);

    int runs = 0;
    uint16_t hostPort = 0;
    // A value word's stand-in, by the option before it and the word.
    auto standIn = [&](const std::string& option, const std::string& word) -> std::string {
        const std::string key = option + " " + word;
        if (key == "--port N") return std::to_string(hostPort ? hostPort : host->port());
        const std::map<std::string, std::string> table = {
            {"<host-ip>", "127.0.0.1"}, {"--password PW", "pw"},
            {"--res R", "720p"},        {"--width W", "1280"},
            {"--height H", "720"},      {"--fps N", "30"},
            {"--bitrate KBPS", "5000"}, {"--codec auto|h264|hevc", "h264"},
            {"--display ID", "1"},      {"--dump FILE", (root / "dump.h264").string()},
            {"--seconds N", "1"}};
        auto it = table.find(key);
        if (it == table.end()) it = table.find(word);
        if (it != table.end()) return it->second;
        ADD_FAILURE() << "no stand-in for " << key;
        return word;
    };
    auto expand = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv;
        for (size_t i = 0; i < words.size(); ++i) {
            std::string w = words[i];  // an optional part of the line is given
            std::erase(w, '[');
            std::erase(w, ']');
            if (i == 0 || w.starts_with("-"))
                argv.push_back(i == 0 ? builtProgram(w) : w);
            else
                argv.push_back(standIn(argv.size() > 1 ? argv.back() : "", w));
        }
        return argv;
    };
    // Runs `argv` until it ends or is seen working. With `mayRetry`, an end with a failure
    // other than a refusal is no test failure but false: the caller tries again.
    auto run = [&](std::vector<std::string> argv, bool toItsEnd, bool mayRetry = false) {
        const std::string line = [&] {
            std::string l;
            for (const auto& a : argv) l += a + " ";
            return l;
        }();
        SCOPED_TRACE(line);
        const fs::path home = root / std::to_string(++runs);
        fs::create_directories(home);
        const bool hostProgram = fs::path(argv[0]).filename() == "ovrin-host";
        const bool connects = std::count(argv.begin(), argv.end(), "127.0.0.1") > 0;
        const size_t hellos = host->hellos().size();
        auto p = Process::start(argv, programEnv(home, xvfb->display()));
        if (!p) {
            ADD_FAILURE() << "cannot start";
            return true;
        }
        auto working = [&] {
            if (toItsEnd) return false;
            if (hostProgram) return p->stdoutText().find("password: ") != std::string::npos;
            if (connects) return host->hellos().size() > hellos;
            // The instance's socket (beside its lock file) is there once it listens.
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(home / "ovrin", ec)) {
                const std::string name = f.path().filename().string();
                if (name.starts_with("instance-") && !name.ends_with(".lock")) return true;
            }
            return false;
        };
        std::optional<int> status;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!(status = p->wait(20ms)) && !working() &&
               std::chrono::steady_clock::now() < deadline) {
        }
        const std::string out = p->stdoutText() + p->stderrText();
        EXPECT_EQ(out.find("unknown option"), std::string::npos) << out;
        if (status && *status != 0 && mayRetry && out.find("unknown option") == std::string::npos)
            return false;
        if (status)
            EXPECT_EQ(*status, 0) << out;
        else
            EXPECT_TRUE(working()) << "neither ended nor seen working\n" << out;
        return true;
    };

    for (const auto& command : usage.commands) {
        const auto at = std::find(command.begin(), command.end(), "[options]");
        if (at == command.end() && command[0] == "ovrin-host") {
            // The host binds its own ports: a free triple, another one when a process on this
            // machine took it first.
            bool done = false;
            for (int attempt = 0; attempt < 5 && !done; ++attempt) {
                hostPort = freePortTriple();
                done = run(expand(command), false, attempt < 4);
            }
            hostPort = 0;
            continue;
        }
        if (at == command.end()) {
            run(expand(command), false);
            continue;
        }
        std::vector<std::string> base(command.begin(), at);
        std::vector<std::string> all = base, window = base;
        for (const auto& option : usage.options) {
            if (option[0] == "--discover") continue;
            all.insert(all.end(), option.begin(), option.end());
            if (option[0] != "--headless")
                window.insert(window.end(), option.begin(), option.end());
        }
        run(expand(all), true);
        run(expand(window), false);
    }
    run(expand({"ovrin", "--discover"}), true);
    EXPECT_TRUE(fs::exists(root / "dump.h264"));
    fs::remove_all(root);
}

}  // namespace
