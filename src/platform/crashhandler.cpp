/*
 * Writes a small text dump when a fatal signal arrives, then lets that signal end the process.
 * Work that may allocate happens in install_crash_handler, which encodes and creates the folder,
 * stores its bytes in g_folder and only then registers the alternate stack and the signal action.
 * The handler builds a file name from those bytes and passes an open descriptor to write_dump,
 * whose helpers all end in write_all. It reads g_folder without a lock, so the folder must be set
 * before handlers are live.
 */
#include "crashhandler.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};
constexpr size_t kPathCapacity = 4096;

// Prepared before any crash so that the handler only copies bytes.
char g_folder[kPathCapacity];
std::atomic<bool> g_installed{false};
// Room for the handler when the crash is a stack overflow.
alignas(16) char g_altStack[64 * 1024];

// Small helpers that stay within async-signal-safe calls.
size_t text_length(const char *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

void write_all(int fd, const char *data, size_t size)
{
    // write may take fewer bytes than asked, so the rest is offered again. EINTR retries the same
    // bytes; another error drops what is left.
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
}

void write_text(int fd, const char *text)
{
    write_all(fd, text, text_length(text));
}

// Writes `value` in the given base (10 or 16) into `buffer`; returns its length.
size_t format_unsigned(char *buffer, unsigned long long value, unsigned base)
{
    char digits[32];
    size_t n = 0;
    // Digits come out lowest first and are turned round below: 26 in base 16 yields 'a', then '1',
    // and ends as "1a". Testing at the end makes zero print as "0". A 64-bit value needs at most
    // 20 decimal digits, so 32 places are enough.
    do {
        const unsigned d = static_cast<unsigned>(value % base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0 && n < sizeof(digits));
    for (size_t i = 0; i < n; ++i)
        buffer[i] = digits[n - 1 - i];
    buffer[n] = '\0';
    return n;
}

void write_number(int fd, unsigned long long value, unsigned base = 10)
{
    char buffer[40];
    if (base == 16)
        write_text(fd, "0x");
    write_all(fd, buffer, format_unsigned(buffer, value, base));
}

void write_field(int fd, const char *name, unsigned long long value, unsigned base = 10)
{
    write_text(fd, name);
    write_number(fd, value, base);
    write_text(fd, "\n");
}

void copy_file_into(int fd, const char *path)
{
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    char buffer[4096];
    // The bound ends the copy after 4096 reads of up to 4096 bytes, 16 MiB at most; interrupted
    // reads count too.
    for (int rounds = 0; rounds < 4096; ++rounds) {
        const ssize_t got = ::read(in, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        write_all(fd, buffer, static_cast<size_t>(got));
    }
    ::close(in);
}

void write_dump(int fd, int signal, siginfo_t *info, void *context)
{
    write_text(fd, "yelvo crash dump\n");
    write_field(fd, "signal: ", static_cast<unsigned long long>(signal));
    write_field(fd, "pid: ", static_cast<unsigned long long>(::getpid()));
    if (info) {
        // A negative code such as -6 gets its sign here and its magnitude below. Widening to long
        // long before negating keeps the smallest int from overflowing.
        write_text(fd, info->si_code < 0 ? "code: -" : "code: ");
        write_number(fd, static_cast<unsigned long long>(info->si_code < 0 ? -static_cast<long long>(info->si_code)
                                                                           : info->si_code));
        write_text(fd, "\n");
        write_field(fd, "address: ", reinterpret_cast<unsigned long long>(info->si_addr), 16);
    }
#if defined(__x86_64__)
    if (context) {
        const auto *uc = static_cast<const ucontext_t *>(context);
        write_field(fd, "rip: ", static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]), 16);
        write_field(fd, "rsp: ", static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RSP]), 16);
        write_field(fd, "rbp: ", static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RBP]), 16);
    }
#else
    (void)context;
#endif
    write_text(fd, "maps:\n");
    copy_file_into(fd, "/proc/self/maps");
}

void on_fatal_signal(int signal, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    // g_folder holds at most 4095 bytes. The prefix adds 10, the seconds up to 20 and the suffix
    // with its NUL 5, so the 35 extra bytes fit in the 64 spare ones.
    char path[kPathCapacity + 64];
    size_t n = text_length(g_folder);
    std::memcpy(path, g_folder, n);
    const char prefix[] = "/minidump_";
    std::memcpy(path + n, prefix, sizeof(prefix) - 1);
    n += sizeof(prefix) - 1;
    n += format_unsigned(path + n, static_cast<unsigned long long>(::time(nullptr)), 10);
    const char suffix[] = ".dmp";
    std::memcpy(path + n, suffix, sizeof(suffix));

    ::mkdir(g_folder, 0700);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        write_text(STDOUT_FILENO, "CreateFile failed. Error: ");
        write_number(STDOUT_FILENO, static_cast<unsigned long long>(error));
        write_text(STDOUT_FILENO, " \n");
    } else {
        write_dump(fd, signal, info, context);
        // EINVAL means that the target does not support syncing, not that the data failed to reach
        // it.
        if (::fsync(fd) == 0 || errno == EINVAL)
            write_text(STDOUT_FILENO, "Minidump created \n");
        else
            write_text(STDOUT_FILENO, "MiniDumpWriteDump failed. Error: 0 \n");
        ::close(fd);
    }
    // The handler was installed to run once: the re-raised signal takes its
    // default course and ends the process.
    errno = savedErrno;
    ::raise(signal);
}

} // namespace

// Gives the same name that on_fatal_signal puts together by hand, since QString may allocate.
// Change both together.
QString crash_dump_file_name(qint64 seconds)
{
    return QStringLiteral("minidump_%1.dmp").arg(seconds);
}

bool install_crash_handler(const QString &logFolder)
{
    const QByteArray folder = QFile::encodeName(QDir::cleanPath(logFolder));
    // The size must stay below the capacity to leave room for the ending NUL. This runs before
    // anything is changed, so a refused call keeps the earlier folder and handlers.
    if (logFolder.isEmpty() || folder.size() >= static_cast<int>(kPathCapacity))
        return false;
    QDir().mkpath(logFolder);
    std::memset(g_folder, 0, sizeof(g_folder));
    std::memcpy(g_folder, folder.constData(), static_cast<size_t>(folder.size()));

    if (!g_installed.exchange(true)) {
        stack_t stack {};
        stack.ss_sp = g_altStack;
        stack.ss_size = sizeof(g_altStack);
        ::sigaltstack(&stack, nullptr);
    }
    bool any = false;
    for (int signal : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND restores the default action on entry, while the signal stays blocked until
        // the handler returns. The raise at its end is therefore left pending and ends the process
        // on return. SA_ONSTACK selects the alternate stack, without which a stack overflow would
        // leave no room to run.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        if (::sigaction(signal, &action, nullptr) == 0)
            any = true;
    }
    return any;
}

} // namespace platform
