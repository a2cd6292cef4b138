/*
 * Streams generated frames through a ScriptedHost to a viewer session and checks what comes out.
 * Size and content both follow from the frame id, so the checker can rebuild each expected frame
 * without keeping what was sent. FrameLog carries delivered frames from the session's callback to
 * the test under its mutex.
 */
#include "viewer/streaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ovrin::test {

using namespace std::chrono_literals;

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed * 7) & 0xFF);
    return b;
}

size_t streamFrameSize(uint32_t id) {
    return 500 + (id * 2777) % 15000;
}

void FrameLog::add(viewer::VideoFrame f) {
    std::lock_guard lk(mu);
    frames.push_back(std::move(f));
}

size_t FrameLog::size() {
    std::lock_guard lk(mu);
    return frames.size();
}

bool FrameLog::waitFor(size_t n, std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    while (size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return size() >= n;
}

void streamFrames(ScriptedHost& host, viewer::ViewerSession& session, uint32_t token, uint32_t n,
                  FrameLog& log) {
    session.setOnFrame([&log](viewer::VideoFrame f) { log.add(std::move(f)); });
    session.start();
    host.serve();
    // Waits about 2 s at most for the viewer's first packet; until its address is known, sendUdp
    // drops everything.
    for (int i = 0; i < 1000 && !host.viewerAddress(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(host.viewerAddress());
    std::atomic<bool> keyWanted{false}, stop{false};
    std::thread control([&] {
        while (!stop) {
            if (auto m = host.readControl(20ms); m && m->type == 6) keyWanted = true;
        }
    });
    for (uint32_t id = 1; id <= n; ++id) {
        // exchange clears the request, so several arriving between two frames yield one key frame.
        bool key = id == 1 || keyWanted.exchange(false);
        host.sendFrame(token, id, key, pattern(streamFrameSize(id), id));
        std::this_thread::sleep_for(3ms);
    }
    log.waitFor(n, 20s);
    stop = true;
    control.join();
}

void expectInOrderAndIntact(FrameLog& log) {
    std::lock_guard lk(log.mu);
    // Ids start at 1, so 0 lets the first pass; gaps such as 1, 2, 4 pass too.
    uint32_t last = 0;
    for (const auto& f : log.frames) {
        EXPECT_GT(f.id, last);
        last = f.id;
        EXPECT_EQ(f.data, pattern(streamFrameSize(f.id), f.id)) << f.id;
    }
}

}  // namespace ovrin::test
