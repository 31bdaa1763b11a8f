#include "housekeeping.h"

#include <QFileInfo>
#include <QLocale>
#include <QProcessEnvironment>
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
    QFile file(path);
    if (file.exists() && !file.remove())
        LOG4CXX_WARN(logger(), QStringLiteral("Unable to reset database file %1").arg(path).toStdString());
}

void clearProgramDataLog(const QString &name, qint64 limit)
{
    const QString programData = QProcessEnvironment::systemEnvironment().value(QStringLiteral("PROGRAMDATA"));
    if (programData.isEmpty())
        return;
    const QString path = programData + QStringLiteral("/Yelvo/") + name;
    const QFileInfo info(path);
    if (!info.exists() || info.size() <= limit)
        return;
    if (!QFile::remove(path)) {
        LOG4CXX_WARN(logger(), QStringLiteral("Unable to clear programdata logfile: %1 @ %2")
                                   .arg(path, QLocale::c().formattedDataSize(info.size()))
                                   .toStdString());
    }
}

qint64 crashDumpNumber(const QString &fileName)
{
    const QStringList parts = fileName.split(QLatin1Char('_'));
    if (parts.size() < 2 || !parts.first().endsWith(QLatin1String("minidump")))
        return 0;
    bool ok = false;
    const qint64 number = parts.last().split(QLatin1Char('.')).first().toLongLong(&ok);
    return ok ? number : 0;
}

int logLevelOfText(const QString &text)
{
    static const struct {
        const char *name;
        int level;
    } levels[] = {{"TRACE", 64}, {"DEBUG", 96}, {"INFO", 128}, {"WARN", 150}, {"ERROR", 182}};
    for (const auto &entry : levels) {
        if (text.contains(QLatin1String(entry.name)))
            return entry.level;
    }
    return 64;
}

} // namespace housekeeping
