// The fake shadow-copy helper as a process of its own, so that a test can run
// it as another user. Prints "port <n>" once it listens, and "hellos <n>"
// when its standard input closes, then ends.

#include "fakevsshelper.h"

#include <cstdio>

int main()
{
    FakeVssHelper helper;
    if (!helper.start())
        return 1;
    std::printf("port %d\n", helper.port());
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
    }
    std::printf("hellos %d\n", helper.hellos());
    std::fflush(stdout);
    helper.stop();
    return 0;
}
