#pragma once
// Waiting in Qt tests: the event loop keeps running while a condition is awaited, so windows,
// sockets and queued calls make progress.
#include <chrono>
#include <functional>

namespace ovrin::test {

// Runs Qt's event loop until `pred` holds or `timeout` passes; false on timeout.
bool pumpUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs Qt's event loop for `d`.
void pumpFor(std::chrono::milliseconds d);

}  // namespace ovrin::test
