#pragma once

namespace ovrin {

// Makes the C library hand large freed blocks back to the system at once, for a process whose
// sessions each allocate and free frame-sized buffers (capture, scaling, encoder pictures).
// Without it glibc raises its mmap threshold whenever such a block is freed, after which the
// next session's buffers come from the heap arenas and stay there as free space: resident
// memory grows with every session. Process-wide; call before the first session.
void returnLargeBlocksOnFree();

}  // namespace ovrin
