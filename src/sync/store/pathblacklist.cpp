#include "pathblacklist.h"

#include "filesystem.h"
#include "logging.h"

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YPBL");
    return l;
}

const char *const NamePatterns[] = {
    "Thumb32Segment.data", "Thumb64Segment.data", "ThumbJPGSegment.data", "~*", "*.~*", "*.tmp", "*-journal",
    ".DS_Store", ".localized", ".crdownload", "thumbs.db", "*.part", "*.crdownload", "*.yelvocloud",
    "*.yelvoclouddownload", "*.yelvocloudsyncstate",
};

const char *const PathPatterns[] = {
    "*/.git/index.lock", "*Icon\r", "* /*", "* ", "*desktop.ini",
};

const char *const ReservedNames[] = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

const QChar IllegalCharacters[] = {
    QLatin1Char(':'), QLatin1Char('?'), QLatin1Char('*'), QLatin1Char('<'),
    QLatin1Char('"'), QLatin1Char('>'), QLatin1Char('|'), QLatin1Char('\\'),
};

QString lastSection(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool anyMatches(const QList<QRegExp> &patterns, const QString &text)
{
    for (const QRegExp &pattern : patterns) {
        if (pattern.exactMatch(text))
            return true;
    }
    return false;
}

} // namespace

YPathBlackList::YPathBlackList(QObject *parent) : QObject(parent)
{
    for (const char *text : NamePatterns) {
        const QRegExp pattern(QString::fromLatin1(text), Qt::CaseInsensitive, QRegExp::Wildcard);
        if (pattern.isValid())
            m_namePatterns.append(pattern);
        else
            YLOG_TRACE(logger(), "Could not add invalid regexp %1", pattern.errorString());
    }
    for (const char *text : PathPatterns) {
        const QRegExp pattern(QString::fromLatin1(text), Qt::CaseInsensitive, QRegExp::Wildcard);
        if (pattern.isValid())
            m_pathPatterns.append(pattern);
        else
            YLOG_ERROR(logger(), "Could not add invalid regexp %1", pattern.errorString());
    }
}

bool YPathBlackList::isBlacklisted(const QString &path) const
{
    if (m_paths.contains(path))
        return true;
    if (anyMatches(m_namePatterns, lastSection(path)))
        return true;
    if (anyMatches(m_pathPatterns, path))
        return true;
    if (FileSystem::IsSystem(path)) {
        YLOG_TRACE(logger(), "is system %1", Log::escaped(path));
        return true;
    }
    return false;
}

bool YPathBlackList::matches(const QString &path) const
{
    return m_paths.contains(path);
}

bool isReservedName(const QString &path)
{
    const QString name = lastSection(path);
    for (const char *reserved : ReservedNames) {
        const QLatin1String device(reserved);
        if (name.compare(device, Qt::CaseInsensitive) == 0)
            return true;
        if (name.size() > device.size() && name.at(device.size()) == QLatin1Char('.')
            && name.startsWith(device, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool hasIllegalCharacter(const QString &path)
{
    for (const QChar c : IllegalCharacters) {
        if (path.contains(c))
            return true;
    }
    return false;
}

bool isIllegalPath(const YPathBlackList &blackList, const QString &path, QString *reason)
{
    if (!hasIllegalCharacter(path) && !isReservedName(path) && !blackList.isBlacklisted(path))
        return false;
    if (reason)
        *reason = QStringLiteral("Illegal file/path name");
    return true;
}

} // namespace YSync
