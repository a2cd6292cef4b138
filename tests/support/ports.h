#pragma once
#include <cstdint>

namespace ovrin::test {

// A control port N whose TCP N and UDP N+1, N+2 are free right now (N ≤ 65533), for tests that
// start a host program. Another process may still take them before the host binds, so callers
// retry when the host fails to start.
uint16_t freePortTriple();

}  // namespace ovrin::test
