#pragma once

#include <QtGlobal>

namespace platform {

struct ProcessMemory
{
    qint64 workingSet = 0;     // resident bytes now
    qint64 peakWorkingSet = 0; // highest resident bytes so far
};

// Reads the memory counters of this process; false (and zeros) on failure.
bool read_process_memory(ProcessMemory *out);

// Parses the text of /proc/<pid>/status; false when a counter is missing.
bool parse_proc_status(const QByteArray &status, ProcessMemory *out);

} // namespace platform
