#include "quickwakeups.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The kernel's struct sched_attr (glibc 2.36 has no wrapper for it).
struct SchedAttr
{
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t utilMin;
    std::uint32_t utilMax;
};

} // namespace

bool askQuickWakeups(int sliceUs)
{
#ifdef SYS_sched_setattr
    SchedAttr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    // The thread's niceness stays as it is.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno != 0)
        return false;
    attr.nice = nice;
    // For the fair scheduler the run time is the length of the thread's turn
    // (the kernel holds it between 0.1 and 100 ms).
    attr.runtime = std::uint64_t(sliceUs) * 1000;
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
    (void)sliceUs;
    return false;
#endif
}

} // namespace platform
