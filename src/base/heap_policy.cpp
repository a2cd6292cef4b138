#include "base/heap_policy.h"

#include <malloc.h>

namespace ovrin {

void returnLargeBlocksOnFree() {
    // Setting either value explicitly turns off glibc's dynamic adjustment of both; these are its
    // own starting values, kept fixed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace ovrin
