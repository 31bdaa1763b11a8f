// Crashes on purpose after installing the crash handler:
//   crashprobe <log folder> <segv|abort|fpe|null>
#include "crashhandler.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The volatile target keeps the compiler from dropping the write in the "null" case.
volatile int *g_nowhere = nullptr;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    if (!platform::install_crash_handler(QString::fromLocal8Bit(argv[1])))
        return 3;
    // A process killed by a signal does not flush its output buffers, so anything printed so far
    // must go out now for the test to read.
    std::fflush(stdout);
    if (std::strcmp(argv[2], "segv") == 0)
        std::raise(SIGSEGV);
    else if (std::strcmp(argv[2], "abort") == 0)
        std::abort();
    else if (std::strcmp(argv[2], "fpe") == 0)
        std::raise(SIGFPE);
    else if (std::strcmp(argv[2], "null") == 0)
        *g_nowhere = 1;
    return 0;
}
