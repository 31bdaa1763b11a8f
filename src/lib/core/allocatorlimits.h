#pragma once

// How the process's allocator keeps freed memory. glibc's allocator moves
// its thresholds with the largest block freed so far: once a block of some
// megabytes has gone (a burst of network data read at once on a busy
// machine, say), blocks up to that size come from the allocator's heaps
// instead of being mapped for themselves, and each heap keeps up to twice
// that size free for later. A long transfer that passes its buffers
// between threads then leaves the process holding many times what it uses.
// Fixed thresholds keep the bound: blocks from MapFromBytes up are mapped
// and returned when freed, and a heap returns what lies free above
// KeepFreeBytes at its end (less than that makes a long transfer hand its
// queues' memory back and fault it in again, at a high price under load).
//
// Called once, first thing in main(), before any thread starts.

#include <cstddef>

namespace allocatorlimits {

constexpr std::size_t MapFromBytes = 4 * 1024 * 1024;
constexpr std::size_t KeepFreeBytes = 8 * 1024 * 1024;

// False where the allocator takes no such settings (not glibc) or refused one.
bool boundFreedMemory();

} // namespace allocatorlimits
