#pragma once

// Moves the local sync folder, with its database, into another parent folder
// while the engine is stopped: every folder and file row is copied into a new
// database with its local path rebased on the new root, the folder is moved
// (a rename on one volume, a copy and delete across volumes after a
// free-space check), the new database takes the old one's place and the new
// root gets its sync-state file. Made, run and destroyed within one call on
// the sync engine's thread; logs on "syncmover".

#include "error.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

namespace YSync {

// Progress of a move (declared for listeners; a move runs in one call and
// reports no steps yet).
struct move_update
{
    qint64 done = 0;
    qint64 total = 0;
};

// The outcome of a move: the new root (empty on failure), a second text that
// stays empty, and the error (code 0 on success).
struct move_result
{
    QString newRoot;
    QString second;
    Error error;
};

class moveoperation : public QObject
{
    Q_OBJECT

public:
    // The room kept free on another volume beyond the bytes the files need.
    static constexpr qint64 SpaceBuffer = 524288000;

    // databasePath: the sync database file of the settings; sourceRoot: the
    // current local sync root; destinationParent: the folder that is to hold
    // the sync folder.
    moveoperation(QString databasePath, QString sourceRoot, QString destinationParent);

    // Runs the whole move. Failures before the folder moved leave the folder,
    // the database and the sync-state file as they were.
    move_result run();

    // The destination parent, "/" unless it ends with one, and the name of
    // the source root.
    QString newRoot() const;

    // A path under the source root rebased on the new root.
    QString rebase(const QString &path) const;

signals:
    void progress(YSync::move_update update);
    void finished(Error err);

private:
    move_result fail(int code, const QString &text);

    QString m_databasePath;
    QString m_sourceRoot;
    QString m_destinationParent;
    QString m_rootName;
};

} // namespace YSync
