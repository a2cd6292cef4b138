// X connections opened and closed on many threads at once, as sessions do when one ends while
// the next starts: libXext's shared extension bookkeeping must survive it (it freed a table
// that another thread was writing into, corrupting the heap).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/x11/display_xrandr.h"
#include "platform/x11/x_util.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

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

}  // namespace
}  // namespace ovrin::test
