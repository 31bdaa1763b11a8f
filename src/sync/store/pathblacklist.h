#pragma once

// Files of a sync folder that never travel (browser and editor temporaries,
// database journals, desktop metadata, the engine's own temporary and state
// files, device files), and the names a local file system cannot hold.

#include "fileio.h"

#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>

namespace YSync {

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

private:
    // By exact path or by a pattern.
    bool matchesPattern(const QString &path) const;

    QSet<QString> m_paths;
    QRegularExpression m_namePatterns;
    QRegularExpression m_pathPatterns;
};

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
