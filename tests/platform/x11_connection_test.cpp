// X connections opened and closed on many threads at once, as sessions do when one ends while
// the next starts: libXext's shared extension bookkeeping must survive it (it freed a table
// that another thread was writing into, corrupting the heap).
// And an X server that goes away while one of ours is still being opened: the program is told,
// as for a connection already open, and its exit leaves the libraries alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/display_server.h"
#include "platform/x11/display_xrandr.h"
#include "platform/x11/x_util.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;

TEST(X11Connections, OpenedAndClosedOnManyThreadsAtOnceKeepTheHeapIntact) {
    std::string why;
    auto xvfb = Xvfb::start({640, 480, 24, {}}, &why);
    ASSERT_TRUE(xvfb) << why;
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::atomic<int> opened{0}, listed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto d = platform::x11::openDisplay();
                if (!d) continue;
                ++opened;
                // XRandR enters the connection into libXext's tables; closing it takes it out.
                if (!platform::x11::readMonitors(d.get()).empty()) ++listed;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), kThreads * kRounds);
    EXPECT_EQ(listed.load(), opened.load());
    // A damaged free list shows when the freed blocks are handed out again.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 100000; ++i) blocks.emplace_back(new char[24]);
}

// Reads exactly `size` bytes; false when the connection ends first.
bool readAll(int fd, void* to, size_t size) {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The connection setup of an X server with one 640x480 TrueColor screen (little-endian).
std::vector<uint8_t> setupReply() {
    std::vector<uint8_t> b;
    auto u8 = [&](unsigned v) { b.push_back(uint8_t(v)); };
    auto u16 = [&](unsigned v) { u8(v & 0xff), u8(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    // 8 fixed words, 2 for the pixmap format, 1 for the vendor, 18 for the screen.
    u8(1), u8(0), u16(11), u16(0), u16(8 + 2 + 1 + 18);
    u32(0), u32(0x00200000), u32(0x001fffff), u32(0);  // release, resource ids, motion buffer
    u16(4), u16(0xffff), u8(1), u8(1);                 // vendor, request size, screens, formats
    u8(0), u8(0), u8(32), u8(32), u8(8), u8(255), u32(0);
    for (char c : std::string("fake")) u8(c);
    u8(24), u8(32), u8(32), u8(0), u32(0);                   // pixmap format
    u32(0x25), u32(0x20), u32(0xffffff), u32(0), u32(0);     // root, colormap, pixels, masks
    u16(640), u16(480), u16(170), u16(127), u16(1), u16(1);  // size, colormaps
    u32(0x21), u8(0), u8(0), u8(24), u8(1);                  // root visual, depth, 1 depth
    u8(24), u8(0), u16(1), u32(0);                           // depth 24, 1 visual
    u32(0x21), u8(4), u8(8), u16(256), u32(0xff0000), u32(0xff00), u32(0xff), u32(0);
    return b;
}

// Listens as X display `*number` (an abstract socket of a number no server uses); the first
// client gets its setup, and the connection is closed as soon as that client asks anything.
// Returns the listening socket, or -1.
int hangUpAfterSetup(int* number) {
    for (int n = 900; n < 1000; ++n) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        std::memcpy(addr.sun_path + 1, path.data(), path.size());
        const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 1) == 0) {
            *number = n;
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

void serveOnce(int listener) {
    const int c = ::accept(listener, nullptr, nullptr);
    uint8_t prefix[12];
    if (c >= 0 && readAll(c, prefix, sizeof prefix)) {
        const size_t name = prefix[6] | prefix[7] << 8, data = prefix[8] | prefix[9] << 8;
        std::vector<uint8_t> auth((name + 3) / 4 * 4 + (data + 3) / 4 * 4);
        const auto reply = setupReply();
        uint8_t request[4];
        if (readAll(c, auth.data(), auth.size()) &&
            ::write(c, reply.data(), reply.size()) == ssize_t(reply.size()))
            (void)readAll(c, request, sizeof request);
    }
    if (c >= 0) ::close(c);
    ::close(listener);
}

int gReportFd = -1;

void report(char c) {
    (void)!::write(gReportFd, &c, 1);
}

// XOpenDisplay makes requests after the setup: a server that hangs up then breaks the connection
// inside it, before it is ours. The program is told, and that thread stays where it is; another
// thread opening a connection then does not wait for it. The exit (here from the main thread, as
// the programs make it) runs no exit handler: one stands for a library's teardown under the
// thread still inside it.
TEST(X11Connections, AServerGoneWhileOneIsOpenedIsTakenAsLostAndTheExitLeavesTheLibraries) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        gReportFd = fds[1];
        int number = 0;
        const int listener = hangUpAfterSetup(&number);
        if (listener < 0) ::_exit(90);
        std::atexit([] { report('h'); });
        platform::setOnDisplayServerLost([] { report('l'); });
        std::promise<void> lost;
        platform::wakeWhenDisplayServerLost([&] { lost.set_value(); });
        const std::string display = ":" + std::to_string(number);
        std::thread server(serveOnce, listener);
        std::thread([display] {
            report(platform::x11::openDisplay(display) ? 'o' : 'n');
        }).detach();
        lost.get_future().wait();
        server.join();
        // The server is gone: no connection, and no wait for the first opener.
        report(platform::x11::openDisplay(display) ? 'o' : 'n');
        std::exit(1);
    }
    ::close(fds[1]);
    int st = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 60s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    std::string reported;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reported.append(buf, size_t(n));
    ::close(fds[0]);
    ASSERT_TRUE(ended) << "still running after 60 s; reported " << reported;
    ASSERT_TRUE(WIFEXITED(st)) << "died by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(reported, "ln")
        << "l: told of the loss, h: an exit handler ran, o/n: a connection opened or not";
}

}  // namespace
}  // namespace ovrin::test
