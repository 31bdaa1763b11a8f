/*
 * Deletes a database file or an oversized shared log, and reads the number out of a crash dump's
 * name. The functions share nothing but the logger; a deletion that fails is logged as a warning
 * and not reported to the caller.
 */
#include "housekeeping.h"

#include "filesystem.h"
#include "shareddata.h"
#include "utils.h"

#include <QFileInfo>
#include <QStringList>

#include <log4cxx/logger.h>

namespace housekeeping {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW");
    return l;
}

} // namespace

void resetDatabaseFile(const QString &folder, const QString &name)
{
    const QString path = folder + QLatin1Char('/') + name;
    if (FileSystem::Exists(path) && !FileSystem::RemoveEntry(path))
        LOG4CXX_WARN(logger(), QStringLiteral("Unable to reset database file %1").arg(path).toStdString());
}

void clearProgramDataLog(const QString &name, qint64 limit)
{
    const QString programData = platform::shared_data_dir();
    if (programData.isEmpty())
        return;
    const QString path = programData + QStringLiteral("/Yelvo/") + name;
    const QFileInfo info(path);
    if (!info.exists())
        return;
    const qint64 size = FileSystem::FileSize(info);
    // A log of exactly limit bytes stays; one byte more and it goes.
    if (size <= limit)
        return;
    if (!FileSystem::RemoveEntry(path)) {
        LOG4CXX_WARN(logger(), QStringLiteral("Unable to clear programdata logfile: %1 @ %2")
                                   .arg(path, format_size(size))
                                   .toStdString());
    }
}

qint64 crashDumpNumber(const QString &fileName)
{
    // For "minidump_12.dmp" the parts are "minidump" and "12.dmp", and the last part up to its
    // first dot gives 12. Text that is not a number gives 0.
    const QStringList parts = fileName.split(QLatin1Char('_'));
    if (parts.size() < 2 || !parts.first().endsWith(QLatin1String("minidump")))
        return 0;
    bool ok = false;
    const qint64 number = parts.last().split(QLatin1Char('.')).first().toLongLong(&ok);
    return ok ? number : 0;
}

} // namespace housekeeping
