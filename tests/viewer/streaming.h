#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "viewer/scripted_host.h"
#include "viewer/viewer_session.h"

namespace ovrin::test {

// Deterministic frame content, so a delivered frame can be checked byte for byte.
Bytes pattern(size_t n, uint32_t seed);
size_t streamFrameSize(uint32_t id);

// What onFrame delivered, from the UDP receive thread.
struct FrameLog {
    std::mutex mu;
    std::vector<viewer::VideoFrame> frames;
    void add(viewer::VideoFrame f);
    size_t size();
    bool waitFor(size_t n, std::chrono::milliseconds t);
};

// Starts the session and streams `n` frames of `token` 3 ms apart (the first a key frame, another
// one whenever the viewer asks) while the host answers Nacks and Pings; waits up to 20 s for them.
void streamFrames(ScriptedHost& host, viewer::ViewerSession& session, uint32_t token, uint32_t n,
                  FrameLog& log);
// Strictly increasing ids, each frame's bytes as sent.
void expectInOrderAndIntact(FrameLog& log);

}  // namespace ovrin::test
