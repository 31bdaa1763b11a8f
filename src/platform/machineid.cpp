/*
 * Derives a 32-bit number from the first machine-id file that parses, or else from the root file
 * system's id.
 */
#include "machineid.h"

#include <QFile>

#include <sys/statvfs.h>

namespace platform {

quint32 machineNumberFromId(const QByteArray &machineId, bool *ok)
{
    // "0000002a" followed by more digits gives 42. Shorter text is rejected below, not read as a
    // smaller number.
    const QByteArray digits = machineId.trimmed().left(8);
    bool parsed = false;
    const quint32 value = digits.size() == 8 ? digits.toUInt(&parsed, 16) : 0;
    if (ok)
        *ok = parsed;
    return parsed ? value : 0;
}

quint32 machineNumber(bool *ok)
{
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        bool parsed = false;
        const quint32 value = machineNumberFromId(file.read(64), &parsed);
        if (parsed) {
            if (ok)
                *ok = true;
            return value;
        }
    }
    struct statvfs info {};
    // An id of zero counts as none; the cast keeps the low 32 bits.
    if (statvfs("/", &info) == 0 && info.f_fsid != 0) {
        if (ok)
            *ok = true;
        return quint32(info.f_fsid);
    }
    if (ok)
        *ok = false;
    return 0;
}

} // namespace platform
