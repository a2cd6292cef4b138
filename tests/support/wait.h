#pragma once
// Waiting for a condition with a deadline, the way every whole-program test waits: never a fixed
// sleep followed by a count.
#include <chrono>
#include <thread>

namespace ovrin::test {

// Polls `pred` until it holds (true) or `timeout` has passed (false).
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; !pred();
         std::this_thread::sleep_for(poll))
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

}  // namespace ovrin::test
