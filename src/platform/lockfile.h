#pragma once

namespace platform {

// Advisory whole-file locks on an open file descriptor, held by the open
// file (not by the thread) until unlocked or closed. `exclusive` asks for a
// write lock, else a shared read lock; without `block` the call fails at
// once when another holder is in the way.
bool lock_descriptor(int fd, bool exclusive, bool block);
bool unlock_descriptor(int fd);

} // namespace platform
