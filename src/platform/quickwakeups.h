#pragma once

namespace platform {

// Asks the scheduler to let the calling thread run soon after each wake-up,
// also beside programs that keep every core busy: it takes short turns of
// at most sliceUs microseconds, and a thread with short turns may take the
// processor from a busy one as soon as it wakes, instead of waiting for the
// busy one's turn (some 3 ms) to end. For a thread that answers another
// program's questions, each answer a short piece of work. Its priority is
// not raised: the share of processor time it may have is the same. Kernels
// before 6.12 take the request and leave the turns as they were; the answer
// is false when the kernel refused it.
bool askQuickWakeups(int sliceUs);

} // namespace platform
