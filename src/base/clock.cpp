/*
 * Reads CLOCK_MONOTONIC and folds seconds and nanoseconds into whole microseconds, dropping the
 * remainder.
 */
#include "base/clock.h"

#include <time.h>

namespace ovrin {

uint64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

}  // namespace ovrin
