/*
 * Takes two memory counters from the kernel's status text. The values gather in a local record,
 * which is handed out only when both were found.
 */
#include "processmemory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <limits>

namespace platform {

bool parse_proc_status(const QByteArray &status, ProcessMemory *out)
{
    ProcessMemory result;
    bool haveCurrent = false;
    bool havePeak = false;
    const QList<QByteArray> lines = status.split('\n');
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray key = line.left(colon);
        if (key != "VmRSS" && key != "VmHWM")
            continue;
        // "VmRSS:\t    1234 kB"
        const QList<QByteArray> parts = line.mid(colon + 1).simplified().split(' ');
        bool ok = false;
        // For "1234 kB" the parts are "1234" and "kB", giving 1263616 bytes. value() returns an
        // empty item for a missing part, so a cut-off line fails the checks below.
        const qint64 value = parts.value(0).toLongLong(&ok);
        if (!ok || value < 0 || parts.value(1) != "kB")
            continue;
        // Kilobytes to bytes, clamped where the product would overflow.
        const qint64 bytes = value > std::numeric_limits<qint64>::max() / 1024 ? std::numeric_limits<qint64>::max()
                                                                              : value * 1024;
        if (key == "VmRSS") {
            result.workingSet = bytes;
            haveCurrent = true;
        } else {
            result.peakWorkingSet = bytes;
            havePeak = true;
        }
    }
    // One counter alone is a failure too: the caller gets zeros, not a half-filled record.
    if (!haveCurrent || !havePeak) {
        if (out)
            *out = ProcessMemory();
        return false;
    }
    if (out)
        *out = result;
    return true;
}

bool read_process_memory(ProcessMemory *out)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) {
        if (out)
            *out = ProcessMemory();
        return false;
    }
    // readAll() goes on to the end of the data and does not depend on the file size, which is
    // reported as 0 in /proc.
    return parse_proc_status(file.readAll(), out);
}

} // namespace platform
