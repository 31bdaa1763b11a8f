#pragma once

#include <QString>

namespace platform {

// Installs handlers for the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGSYS). On such a signal the handler writes one dump file
// "<logFolder>/minidump_<seconds since 1970>.dmp" (signal, fault address,
// registers and the process's memory map), prints "Minidump created" (or
// why not) on standard output, and lets the signal end the process as it
// would have without the handler. The handler uses async-signal-safe calls
// only. Calling it again replaces the folder. False when no handler could be
// installed or the folder path is unusable.
bool install_crash_handler(const QString &logFolder);

// "minidump_<seconds>.dmp"
QString crash_dump_file_name(qint64 seconds);

} // namespace platform
