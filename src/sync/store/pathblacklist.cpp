/*
 * Decides from a path's text, and in isBlacklisted also from the kind of file, what is kept out of
 * the sync. WildcardList turns a pattern list into one expression and puts a cheap search for
 * literal parts in front of it. YPathBlackList holds one such list for last names and one for
 * whole paths, while the engine's own names form a shared static list that is also tested on each
 * section below a root. Folders are held only to exact paths and engine names; files also meet the
 * patterns. isIllegalPath joins the black list with the checks for reserved names and illegal
 * characters.
 */
#include "pathblacklist.h"

#include "filesystem.h"
#include "logging.h"

#include <QVarLengthArray>

#include <string_view>

#include <sys/stat.h>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YPBL");
    return l;
}

// Tested against the last section of a path only, and against all of it: "*-journal" catches
// "a.db-journal" but not "a.db-journal.txt".
const char *const NamePatterns[] = {
    "Thumb32Segment.data", "Thumb64Segment.data", "ThumbJPGSegment.data", "~*", "*.~*", "*.tmp", "*-journal",
    ".DS_Store", ".localized", ".crdownload", "thumbs.db", "*.part", "*.crdownload", "*.yelvocloud",
    "*.yelvoclouddownload", "*.yelvocloudsyncstate",
};

// The names the engine writes into a sync folder: they never travel, in a
// file's name or a folder's.
const char *const EngineNamePatterns[] = {
    ".yelvocloudsyncstate.*", "*.yelvocloudsyncstate", "*.yelvocloud", "*.yelvoclouddownload", "*.yelvocloudmove",
    "desktop.ini", ".desktop.ini-*.tmp",
};

const char *const PathPatterns[] = {
    "*/.git/index.lock", "*Icon\r", "* /*", "* ", "*desktop.ini",
};

const char *const ReservedNames[] = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

// The slash is absent because hasIllegalCharacter searches whole paths, where it separates the
// sections.
const QChar IllegalCharacters[] = {
    QLatin1Char(':'), QLatin1Char('?'), QLatin1Char('*'), QLatin1Char('<'),
    QLatin1Char('"'), QLatin1Char('>'), QLatin1Char('|'), QLatin1Char('\\'),
};

QStringView lastSection(const QString &path)
{
    // Without a slash lastIndexOf gives -1, so the view starts at 0 and covers the whole text;
    // after a trailing slash it is empty. The view points into path and must not outlive it.
    return QStringView(path).mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// One expression for a list of wildcard patterns ("*" any run of
// characters, "?" one character, everything else itself), each covering the
// whole text, letter case not counting: a single match per path, however
// many patterns there are.
QRegularExpression wildcards(const QStringList &patterns)
{
    QStringList alternatives;
    for (const QString &pattern : patterns) {
        QString expression;
        for (const QChar c : pattern) {
            if (c == QLatin1Char('*'))
                expression += QLatin1String(".*");
            else if (c == QLatin1Char('?'))
                expression += QLatin1Char('.');
            else
                expression += QRegularExpression::escape(QString(c));
        }
        alternatives << expression;
    }
    // "*.tmp" becomes ".*\.tmp" inside the group. The anchors apply to every alternative only
    // because of that group, and \z, unlike $, does not accept a newline left at the end. The dot
    // has to match newlines too, since a file name may hold one.
    QRegularExpression expression(QStringLiteral("\\A(?:%1)\\z").arg(alternatives.join(QLatin1Char('|'))),
                                  QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    expression.optimize();
    return expression;
}

const WildcardList &engineNames()
{
    static const WildcardList list = [] {
        QStringList names;
        for (const char *text : EngineNamePatterns)
            names << QString::fromLatin1(text);
        return WildcardList(names);
    }();
    return list;
}

bool isPlainAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

} // namespace

WildcardList::WildcardList(const QStringList &patterns)
    : m_expression(wildcards(patterns))
{
    for (const QString &pattern : patterns) {
        // A text the pattern covers holds each of its literal parts, in any
        // letter case; the longest of them is looked for.
        QString longest;
        // ".desktop.ini-*.tmp" splits into ".desktop.ini-" and ".tmp", and the first is kept. A
        // longer part is found in fewer unrelated names.
        for (const QString &part : pattern.split(QRegularExpression(QStringLiteral("[*?]")))) {
            if (part.size() > longest.size())
                longest = part;
        }
        // One such pattern turns the literal search off for the whole list: with m_literals empty,
        // mayMatch sends each text to the expression.
        if (longest.isEmpty() || !isPlainAscii(longest)) {
            // A pattern without one (or one beyond ASCII) may cover any text.
            m_literals.clear();
            m_literalCharacters.clear();
            return;
        }
        // Stored in lower case because mayMatch lowers the text before it searches.
        m_literals << longest.toLatin1().toLower();
        CharacterSet characters;
        for (const char c : qAsConst(m_literals.last()))
            characters.add(uchar(c));
        m_literalCharacters << characters;
    }
}

bool WildcardList::mayMatch(QStringView text) const
{
    if (m_literals.isEmpty())
        return true;
    // For texts of plain ASCII the expression's letter case is ASCII's too:
    // the text in lower case holds a literal part of the pattern that covers
    // it.
    QVarLengthArray<char, 512> lowered(int(text.size()));
    CharacterSet present;
    const QChar *chars = text.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const ushort c = chars[i].unicode();
        // Beyond ASCII, ignoring case can pair characters that this lowering does not, such as the
        // Kelvin sign with "k", so the expression has to decide.
        if (c >= 0x80)
            return true;
        const char l = char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        lowered[int(i)] = l;
        present.add(uchar(l));
    }
    const std::string_view lower(lowered.constData(), size_t(lowered.size()));
    for (int i = 0; i < m_literals.size(); ++i) {
        // "notes.txt" has no "m" or "p", so ".tmp" is ruled out without a search. A literal that
        // is found proves nothing yet: "a.tmp.txt" holds ".tmp", and the expression still rejects
        // it.
        if (!present.covers(m_literalCharacters.at(i)))
            continue;
        const QByteArray &literal = m_literals.at(i);
        if (lower.find(std::string_view(literal.constData(), size_t(literal.size()))) != std::string_view::npos)
            return true;
    }
    return false;
}

bool WildcardList::matches(const QString &text) const
{
    return mayMatch(text) && m_expression.match(text).hasMatch();
}

bool WildcardList::matches(QStringView text) const
{
    // The view is copied into a string only when the literal search could not rule it out.
    return mayMatch(text) && m_expression.match(text.toString()).hasMatch();
}

bool isEngineName(const QString &name)
{
    return engineNames().matches(name);
}

bool isEngineName(QStringView name)
{
    return engineNames().matches(name);
}

bool hasEngineName(const QString &root, const QString &path)
{
    QStringView rest(path);
    if (!root.isEmpty()) {
        const bool slashed = root.endsWith(QLatin1Char('/'));
        const int prefix = root.size() + (slashed ? 0 : 1);
        // With root "/s" or "/s/", the path "/s/a/b" leaves "a/b". "/sx/a" does not lie below
        // "/s", so all its sections are tested. The size check comes first and keeps path.at
        // within the text.
        if (path.size() >= prefix && path.startsWith(root) && (slashed || path.at(root.size()) == QLatin1Char('/')))
            rest = rest.mid(prefix);
        else if (path == root)
            return false;
    }
    // Each section on its own, empty ones passed over, without copies.
    qsizetype start = 0;
    // The last section ends at the text's size, so start then becomes size + 1 and the loop stops.
    while (start <= rest.size()) {
        qsizetype end = rest.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = rest.size();
        if (end > start && isEngineName(rest.mid(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

YPathBlackList::YPathBlackList(QObject *parent) : QObject(parent)
{
    QStringList names, paths;
    for (const char *text : NamePatterns)
        names << QString::fromLatin1(text);
    for (const char *text : PathPatterns)
        paths << QString::fromLatin1(text);
    // Both lists must be assigned before use: a default WildcardList has an empty expression,
    // which matches any text.
    m_namePatterns = WildcardList(names);
    m_pathPatterns = WildcardList(paths);
    for (const WildcardList *expression : {&m_namePatterns, &m_pathPatterns}) {
        if (!expression->isValid())
            YLOG_ERROR(logger(), "Could not add invalid regexp %1", expression->errorString());
    }
}

// Name patterns do not look at parent folders: "/s/~work/a.txt" passes although "~*" would catch a
// file named "~work".
bool YPathBlackList::matchesPattern(const QString &path) const
{
    if (m_paths.contains(path))
        return true;
    const QStringView name = lastSection(path);
    if (m_namePatterns.matches(name) || isEngineName(name))
        return true;
    return m_pathPatterns.matches(path);
}

bool YPathBlackList::isBlacklisted(const QString &path) const
{
    if (matchesPattern(path))
        return true;
    // Asked last, so that a path caught by its text needs no look at the file itself.
    if (FileSystem::IsSystem(path)) {
        YLOG_TRACE(logger(), "is system %1", Log::escaped(path));
        return true;
    }
    return false;
}

bool YPathBlackList::isBlacklisted(const QString &path, const yfs::FileStat &stat) const
{
    if (matchesPattern(path))
        return true;
    // Regular files, folders and links pass this test, as does a mode of 0.
    const mode_t mode = stat.mode;
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        YLOG_TRACE(logger(), "is system %1", Log::escaped(path));
        return true;
    }
    return false;
}

bool YPathBlackList::matches(const QString &path) const
{
    return m_paths.contains(path);
}

// The file patterns are left out on purpose of the folder test: a folder "build.tmp" is not
// refused, though a file of that name is.
bool YPathBlackList::isBlacklistedFolder(const QString &root, const QString &path) const
{
    return m_paths.contains(path) || hasEngineName(root, path);
}

bool YPathBlackList::refuses(const QString &root, const QString &path, bool isFolder) const
{
    if (hasEngineName(root, path))
        return true;
    return !isFolder && matchesPattern(path);
}

bool isReservedName(const QString &path)
{
    const QString name = lastSection(path).toString();
    for (const char *reserved : ReservedNames) {
        const QLatin1String device(reserved);
        if (name.compare(device, Qt::CaseInsensitive) == 0)
            return true;
        // "con.txt" and "com1.tar.gz" count as reserved, "console" does not. The size test keeps
        // name.at within the name.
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
    // The text checks run before the black list, which may have to look at the disk. When the path
    // passes, reason is left as it was.
    if (!hasIllegalCharacter(path) && !isReservedName(path) && !blackList.isBlacklisted(path))
        return false;
    if (reason)
        *reason = QStringLiteral("Illegal file/path name");
    return true;
}

} // namespace YSync
