/*
 * Exercises small helpers for log lines, error chains, time, private folders, thread names and
 * socket transfers. The folder and socket cases use the real file system and kernel socket pairs,
 * and change process-wide state such as environment variables and the umask. The monotonic clock
 * also provides the absolute deadline handed to recvExact, whereas sendAll is given a duration.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/socket.h"
#include "base/thread_name.h"

using namespace ovrin;

TEST(Log, LineFormat) {
    // 1,700,000,123.4567 s since the epoch: the remainder mod 100000 is 123.4567 -> "123.457".
    EXPECT_EQ(formatLogLine("host: hi", 1'700'000'123'456'700LL), "[123.457] host: hi\n");
    EXPECT_EQ(formatLogLine("x", 99'999'999'000LL), "[99999.999] x\n");
    // Input is in microseconds, so this is exactly 100,000 s, where the printed seconds wrap to
    // zero; the case above is one millisecond earlier.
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
    // XDG paths must be absolute, so this value is ignored and stateDir falls back to .local/state
    // under HOME.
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
    // Under this mask a plain mkdir with mode 0777 would give 0755, so the 0700 expected below has
    // to come from the functions under test.
    const mode_t oldMask = ::umask(022);
    const auto tmp =
        std::filesystem::temp_directory_path() / ("ovrin-private-" + std::to_string(getpid()));
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        // A failed stat yields 0, which matches neither expected mode, so a missing folder fails
        // the check.
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    EXPECT_TRUE(createPrivateDirs(tmp / "a/b/c"));
    EXPECT_TRUE(ensurePrivateDir(tmp / "x/y"));
    for (const char* made : {"a", "a/b", "a/b/c", "x", "x/y"})
        EXPECT_EQ(mode(tmp / made), 0700u) << made;
    EXPECT_EQ(mode(tmp), 0755u) << "a folder that was there keeps its mode";
    EXPECT_TRUE(createPrivateDirs(tmp / "a/b")) << "existing folders are fine";
    // Not even root can make folders in /proc, so this fails whichever user runs the test.
    EXPECT_FALSE(createPrivateDirs("/proc/self/no/such")) << "a folder that cannot be made";
    std::filesystem::remove_all(tmp);
    ::umask(oldMask);
}

TEST(ThreadName, ShortenedForTheOs) {
    EXPECT_EQ(shortThreadName("ovrin.viewer.tcp-rx"), "viewer.tcp-rx");
    // At exactly 15 characters this is the longest name Linux keeps besides the ending zero, so
    // dropping the prefix is enough.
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
    // Bytes arrive after about 40, 80 and 120 ms, so only about two of the four wanted are in when
    // the 100 ms deadline passes.
    EXPECT_EQ(recvExact(a.get(), buf, start + 100'000), IoStatus::timeout);
    EXPECT_LT(monotonicUs() - start, 300'000u);
    // The thread uses b by reference, so it has to finish before b is given a new descriptor
    // below.
    dribble.join();

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
    // 4 MiB is far more than a Unix socket buffers by default, so the send can only complete while
    // the reader drains the other end.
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
