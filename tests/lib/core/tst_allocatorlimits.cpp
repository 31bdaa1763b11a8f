// The bound the program puts on the memory its allocator keeps once freed.

#include "allocatorlimits.h"

#include <QtTest>

#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The resident size in MiB, read without allocating.
long residentMiB()
{
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY);
    if (fd < 0)
        return -1;
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *line = std::strstr(text, "VmRSS:");
    return line ? std::atol(line + 6) / 1024 : -1;
}

void touch(char *block, std::size_t size)
{
    std::memset(block, 1, size);
}

} // namespace

class tst_AllocatorLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        QSKIP("the sanitizer's own allocator takes the place of glibc's");
#endif
        QVERIFY(allocatorlimits::boundFreedMemory());
    }

    // One thread frees a block of some megabytes, as a burst of network data
    // read at once is; another then streams megabyte buffers through its
    // heap and frees them all. The heap gives them back.
    void megabyteBuffersAreGivenBackAfterALargeBlock()
    {
        const long before = residentMiB();
        QVERIFY(before > 0);
        std::thread([] {
            const std::size_t size = std::size_t(24) << 20;
            char *volatile block = static_cast<char *>(std::malloc(size));
            touch(block, size);
            std::free(block);
        }).join();
        long afterFree = -1;
        std::thread([&afterFree] {
            std::array<char *, 40> buffers{};
            for (char *&b : buffers) {
                b = static_cast<char *>(std::malloc(1 << 20));
                touch(b, 1 << 20);
            }
            for (char *b : buffers)
                std::free(b);
            afterFree = residentMiB();
        }).join();
        QVERIFY2(afterFree >= 0 && afterFree - before < 16,
                 qPrintable(QStringLiteral("resident %1 MiB before, %2 MiB after 40 MiB freed").arg(before).arg(afterFree)));
    }
};

QTEST_GUILESS_MAIN(tst_AllocatorLimits)
#include "tst_allocatorlimits.moc"
