#pragma once

// Moves a folder of the sync root file by file when it cannot be renamed in
// one step: recreates the tree at the destination, moves every file (never
// over an existing one), repairs the share dotfiles and folder icons at their
// new place, and removes the source tree once every file has left it. A file
// that cannot move stays where it was, and so does the source. Across
// volumes a file is copied and only then trashed, unless the user changed it
// while it was copied: then it stays, and the next reconciliation takes the
// edit from its old place. Every path it touches is marked busy in the
// ignore list first, so that the echoes of the move are not taken for the
// user's changes. Runs on the caller's thread.

#include <QObject>
#include <QString>

#include <memory>

namespace yfs {
class FileSystem;
}

namespace YSync {

class YIgnoreList;

struct FolderMoveResult
{
    QString source;
    QString destination;
    qint64 files = 0;           // files found below the source
    qint64 folders = 0;         // folders found below the source
    qint64 bytes = 0;           // sizes of the files moved
    qint64 failedFiles = 0;     // files that stayed at the source
    qint64 failedFolders = 0;   // source folders left undeleted (the move event reads it)
    qint64 unreadableFiles = 0; // files that stayed because they could not be read
    bool destinationFailed = false;
};

class FolderMover : public QObject
{
    Q_OBJECT

public:
    FolderMover(const QString &source, const QString &destination, std::shared_ptr<YIgnoreList> ignoreList,
                QObject *parent = nullptr);

    FolderMoveResult move();
    FolderMoveResult result() const { return m_result; }

    // The destination's form of a path below the source: only the leading
    // source prefix is replaced. Exposed for tests.
    static QString rebase(const QString &path, const QString &source, const QString &destination);

private:
    bool moveFile(const QString &file, const QString &target);
    bool copyAcross(yfs::FileSystem &fs, const QString &file, const QString &target);
    static bool readable(const QString &file);

    FolderMoveResult m_result;
    std::shared_ptr<YIgnoreList> m_ignore;
};

} // namespace YSync
