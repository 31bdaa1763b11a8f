#pragma once

// Files of a sync folder that never travel (browser and editor temporaries,
// database journals, desktop metadata, the engine's own temporary and state
// files, device files), and the names a local file system cannot hold.

#include "fileio.h"

#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QVector>

namespace YSync {

// Wildcard patterns ("*" any run of characters, "?" one character, anything
// else itself), each covering the whole text, letter case not counting,
// matched as one expression. A text of plain ASCII that holds none of the
// patterns' longest literal parts is answered without the expression: most
// names hold none, and an expression's match costs allocations.
class WildcardList
{
public:
    WildcardList() = default;
    explicit WildcardList(const QStringList &patterns);

    bool matches(const QString &text) const;
    bool matches(QStringView text) const;
    bool isValid() const { return m_expression.isValid(); }
    QString errorString() const { return m_expression.errorString(); }

private:
    // False when no pattern can cover the text (the look for literal parts);
    // true when the expression has to say.
    bool mayMatch(QStringView text) const;

    // The ASCII characters a text holds, one bit each.
    struct CharacterSet
    {
        quint64 bits[2] = {0, 0};
        void add(uchar c) { bits[c >> 6] |= quint64(1) << (c & 63); }
        bool covers(const CharacterSet &other) const
        {
            return (other.bits[0] & ~bits[0]) == 0 && (other.bits[1] & ~bits[1]) == 0;
        }
    };

    QRegularExpression m_expression;
    // One literal part of each pattern, in ASCII's lower case; empty when a
    // pattern has none.
    QList<QByteArray> m_literals;
    // The characters of each literal part: a text that lacks one of them
    // cannot hold that part, and is not searched for it.
    QVector<CharacterSet> m_literalCharacters;
};

// Built once in the constructor and only read afterwards, so the tests may
// run on any thread.
class YPathBlackList : public QObject
{
    Q_OBJECT

public:
    explicit YPathBlackList(QObject *parent = nullptr);

    // A local file path that must not sync: by exact path, by a pattern of
    // its last name, by a pattern of the whole path, or because it is a
    // device, socket or pipe.
    bool isBlacklisted(const QString &path) const;
    // The same, for an entry whose details are at hand (a folder listing's):
    // its kind is taken from them instead of a status call.
    bool isBlacklisted(const QString &path, const yfs::FileStat &stat) const;
    // The path is one of the exact paths (none are added: false in practice).
    bool matches(const QString &path) const;
    // A local folder that must not sync: by exact path, or because a section
    // of it below root is one of the engine's own names (hasEngineName).
    bool isBlacklistedFolder(const QString &root, const QString &path) const;
    // A path of the service, or one that is to go there, that never travels
    // between the sync folder and the service: a section of it below root is
    // one of the engine's own names, or it is a file whose name or path a
    // pattern catches. Texts only: nothing on disk is looked at.
    bool refuses(const QString &root, const QString &path, bool isFolder) const;

private:
    // By exact path or by a pattern.
    bool matchesPattern(const QString &path) const;

    QSet<QString> m_paths;
    WildcardList m_namePatterns;
    WildcardList m_pathPatterns;
};

// A name the engine keeps for itself in a sync folder, letter case not
// counting: the sync-state file ".yelvocloudsyncstate" (and its temporary
// copies), a shared folder's marker ".yelvocloud", the unfinished file of a
// download or local copy ("*.yelvoclouddownload"), the folder mover's copy
// (".<name>.yelvocloudmove"), and a folder's icon record "desktop.ini" with
// its temporary ".desktop.ini-*.tmp".
bool isEngineName(const QString &name);
bool isEngineName(QStringView name);
// Whether a section of the path below root is an engine name (every section
// counts when the path does not lie below root; the root's own never do).
bool hasEngineName(const QString &root, const QString &path);

// The last name of the path is a reserved device name ("con", "prn", "aux",
// "nul", "com1".."com9", "lpt1".."lpt9"), alone or followed by ".", letter
// case ignored.
bool isReservedName(const QString &path);
// The path holds one of : ? * < " > | \ anywhere.
bool hasIllegalCharacter(const QString &path);
// hasIllegalCharacter, isReservedName or the black list; when it holds and a
// reason is given, the reason becomes "Illegal file/path name".
bool isIllegalPath(const YPathBlackList &blackList, const QString &path, QString *reason = nullptr);

} // namespace YSync
