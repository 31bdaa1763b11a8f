/*
 * Fills the version record from uname; when that call fails, the record goes back with its
 * defaults.
 */
#include "osinfo.h"

#include <QRegularExpression>

#include <sys/utsname.h>

namespace platform {

OsVersionRecord currentOsVersion()
{
    OsVersionRecord record;
    record.family = OsVersionRecord::Other;
    struct utsname info {};
    if (uname(&info) != 0)
        return record;
    record.name = QString::fromLocal8Bit(info.sysname);
    record.machine = QString::fromLocal8Bit(info.machine);
    // Other hardware names leave the default, ArchitectureIntel, so only the machine field tells
    // them apart.
    if (record.machine == QLatin1String("x86_64"))
        record.processorArchitecture = OsVersionRecord::ArchitectureAmd64;

    // A release such as "6.1.0-18-amd64": the leading dotted numbers.
    static const QRegularExpression numbers(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const auto match = numbers.match(QString::fromLocal8Bit(info.release));
    // "6.1.0-18-amd64" gives 6, 1 and 0. In "6.1" the third group captures nothing, which toInt()
    // turns into 0.
    if (match.hasMatch()) {
        record.major = match.captured(1).toInt();
        record.minor = match.captured(2).toInt();
        record.build = match.captured(3).toInt();
    }
    return record;
}

} // namespace platform
