#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net_interfaces.h"
#include "base/paths.h"
#include "base/socket.h"
#include "base/thread_name.h"

using namespace ovrin;

TEST(Log, LineFormat) {
    // 1,700,000,123.4567 s since the epoch: the remainder mod 100000 is 123.4567 -> "123.457".
    EXPECT_EQ(formatLogLine("host: hi", 1'700'000'123'456'700LL), "[123.457] host: hi\n");
    EXPECT_EQ(formatLogLine("x", 99'999'999'000LL), "[99999.999] x\n");
    EXPECT_EQ(formatLogLine("", 100'000'000'000LL), "[0.000] \n");
}

TEST(Error, CausesJoinedOutermostFirst) {
    Error e = Error("disk full").context("write config.json").context("save");
    EXPECT_EQ(e.text(), "save: write config.json: disk full");
    EXPECT_EQ(Error("alone").text(), "alone");
}

TEST(Clock, MonotonicNeverGoesBack) {
    uint64_t a = monotonicUs();
    uint64_t b = monotonicUs();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0u);
}

TEST(Paths, XdgFoldersAndPrivateMode) {
    auto tmp = std::filesystem::temp_directory_path() / ("ovrin-paths-" + std::to_string(getpid()));
    setenv("XDG_CONFIG_HOME", tmp.c_str(), 1);
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    setenv("HOME", tmp.c_str(), 1);
    EXPECT_EQ(configDir(), tmp / "ovrin");
    EXPECT_EQ(stateDir(), tmp / ".local/state/ovrin");
    ASSERT_TRUE(ensurePrivateDir(stateDir()));
    struct stat st {};
    ASSERT_EQ(stat(stateDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all(tmp);
}

TEST(Paths, FoldersMadeForPrivateFilesAreTheOwnersAloneAndOthersKeepTheirMode) {
    const mode_t oldMask = ::umask(022);
    const auto tmp =
        std::filesystem::temp_directory_path() / ("ovrin-private-" + std::to_string(getpid()));
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    EXPECT_TRUE(createPrivateDirs(tmp / "a/b/c"));
    EXPECT_TRUE(ensurePrivateDir(tmp / "x/y"));
    for (const char* made : {"a", "a/b", "a/b/c", "x", "x/y"})
        EXPECT_EQ(mode(tmp / made), 0700u) << made;
    EXPECT_EQ(mode(tmp), 0755u) << "a folder that was there keeps its mode";
    EXPECT_TRUE(createPrivateDirs(tmp / "a/b")) << "existing folders are fine";
    EXPECT_FALSE(createPrivateDirs("/proc/self/no/such")) << "a folder that cannot be made";
    std::filesystem::remove_all(tmp);
    ::umask(oldMask);
}

// Only complete Ethernet entries give a link address; a table that cannot be read gives none.
TEST(Neighbours, CompleteEthernetEntriesOfTheArpTable) {
    const auto path =
        std::filesystem::temp_directory_path() / ("ovrin-arp-" + std::to_string(::getpid()));
    std::ofstream(path)
        << "IP address       HW type     Flags       HW address            Mask     Device\n"
           "10.0.1.10        0x1         0x2         0a:1b:2c:3d:4e:5f     *        eth0\n"
           "10.0.1.11        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
           "10.0.1.12        0x1         0x6         AA:BB:CC:DD:EE:FF     *        wlan0\n"
           "10.0.1.13        0x200       0x2         00:11:22:33:44:55     *        tun0\n"
           "10.0.1.14        0x1         0x2         00:11:22:33:44        *        eth0\n"
           "10.0.1.15        0x1         0x2         00:11:22:33:44:55:66  *        eth0\n";
    const auto got = ipv4Neighbours(path.string());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].addr, htonl(0x0A00010A));
    EXPECT_EQ(got[0].mac, (std::array<uint8_t, 6>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}));
    EXPECT_EQ(got[1].addr, htonl(0x0A00010C));
    EXPECT_EQ(got[1].mac, (std::array<uint8_t, 6>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    std::filesystem::remove(path);
    EXPECT_TRUE(ipv4Neighbours(path.string()).empty());
}

TEST(ThreadName, ShortenedForTheOs) {
    EXPECT_EQ(shortThreadName("ovrin.viewer.tcp-rx"), "viewer.tcp-rx");
    EXPECT_EQ(shortThreadName("ovrin.session.metrics"), "session.metrics");
    EXPECT_EQ(shortThreadName("ovrin.telemetry.log").size(), 13u);
    EXPECT_LE(shortThreadName("a-very-long-thread-label").size(), 15u);
}

TEST(Socket, RecvExactHonoursOneDeadlineAndSendAllLoops) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    uint8_t buf[4];
    // A peer that dribbles one byte never extends the deadline.
    std::thread dribble([&] {
        uint8_t one = 1;
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            sendAll(b.get(), ByteSpan(&one, 1), 1000);
        }
    });
    uint64_t start = monotonicUs();
    EXPECT_EQ(recvExact(a.get(), buf, start + 100'000), IoStatus::timeout);
    EXPECT_LT(monotonicUs() - start, 300'000u);
    dribble.join();

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
    Bytes big(4 << 20, 0x5A);
    std::thread reader([&] {
        Bytes in(big.size());
        EXPECT_EQ(recvExact(b.get(), in), IoStatus::ok);
        EXPECT_EQ(in, big);
    });
    EXPECT_EQ(sendAll(a.get(), big, 5000), IoStatus::ok);
    reader.join();

    // A peer that never reads: the bounded send gives up instead of blocking forever.
    EXPECT_EQ(sendAll(a.get(), big, 50), IoStatus::timeout);
}
