#pragma once

// An in-memory sync folder for the reconciliation's comparison and rules: the
// service's tree, the sync database and the disk as plain maps, an
// environment over them, and the engine's internal events applied to them
// the way the engine runs them (each with the guards the real event has).
// Seeded random trees perturbed on both sides then show whether the queued
// work brings the three views together without losing a file.

#include "pathpresence.h"
#include "reconcile.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <random>

namespace recmodel {

extern const QString LocalRoot;   // "/sync"
extern const QString RemoteRoot;  // "/u/Yelvo/Sync"

// One entry of a tree, by its path relative to the root ("a/b.txt").
struct Node
{
    bool folder = false;
    QString content;  // files: the content; a fresh content is a fresh token
    qint64 mtime = 0;
    int revision = 0;
};
using Tree = QMap<QString, Node>;

// One file row of the sync database.
struct Row
{
    qint64 size = 0;
    qint64 modified = 0;
    QString checksum;
    int revision = 0;
    int state = 1;  // Updated
    QString newPath; // relative; Moving rows only
};

struct World
{
    Tree disk;
    Tree service;
    QMap<QString, Row> rows;
    QMap<QString, bool> folders;  // folder cache: relative path -> Updated
    QSet<QString> blockedUploads; // relative paths
    // Folders on disk holding a share dotfile -> the folder it records.
    QMap<QString, QString> shares;
    // Folders on disk (relative; "" the sync folder itself) that cannot be
    // listed: the folder is there, what it holds cannot be looked at.
    QSet<QString> unreadable;
    // The sync folder reads as an empty folder (its volume is not mounted):
    // disk holds what lies on the volume meanwhile, out of sight.
    bool rootEmptied = false;
    qint64 clock = 1600000000;
    int tokens = 0;

    QString freshContent();
};

QString checksumOf(const QString &content);
QString localPath(const QString &rel);
QString remotePath(const QString &rel);
// The relative path of a local or remote path; null outside the root, ""
// for the root itself.
QString relOfLocal(const QString &path);
QString relOfRemote(const QString &path);
QString parentOf(const QString &rel);
// Whether the entry is on disk as the engine can tell: Unknown below a folder
// that cannot be listed.
FileSystem::Presence presenceOf(const World &w, const QString &rel);

// Makes the folders of the path (not the path itself) in the tree.
void ensureParents(Tree &tree, const QString &rel);
// Moves the entry and everything below it; false when the source is
// missing, the target taken or its folder a file.
bool moveTree(Tree &tree, const QString &from, const QString &to);
void removeTree(Tree &tree, const QString &rel);
bool atOrBelow(const QString &parent, const QString &rel);

class Environment : public YSync::ReconcileEnvironment
{
public:
    explicit Environment(World &world) : m_w(world) {}

    QString localRoot() const override { return LocalRoot; }
    QString remoteRoot() const override { return RemoteRoot; }
    QString toLocalPath(const QString &remote) const override;
    QString toRemotePath(const QString &local) const override;
    bool exists(const QString &local) const override;
    bool isDir(const QString &local) const override;
    QString topmostMissingPath(const QString &local) const override;
    bool renameFolder(const QString &from, const QString &to) override;
    YSyncFile fileByRemotePath(const QString &remote) const override;
    YSyncFile fileByLocalPath(const QString &local) const override;
    bool updateFile(const YSyncFile &row) override;
    bool deleteFileRow(const YSyncFile &row) override;
    bool deleteFolderRow(const QString &local) override;
    qint64 createFolder(const QString &local) override;
    bool cachedFolder(const QString &local, bool *updated) const override;
    bool hasBlockedUploadUnder(const QString &local) const override;
    bool hasPendingUploadUnder(const QString &local) const override;
    QPair<bool, QString> blockedByMove(const QString &folder) const override;
    QString dotfilePath(const QString &folder) const override;

    // Folders whose dotfile records a share (folder -> recorded local path).
    QMap<QString, QString> dotfiles;

private:
    YSyncFile rowAt(const QString &rel) const;
    World &m_w;
};

// The three views as the reconciliation loads them.
YSync::ReconcileInputs inputsOf(const World &w);

// Runs the queued work in the engine's run order against the views.
void apply(World &w, const YSync::ReconcileQueues &q);

// Empty when disk, service and database agree; else what differs.
QString differences(const World &w);

// What the queues must never hold, whatever the views: paths outside the
// roots, a delete of what the other side is to upload or download, a path
// both deleted and uploaded. Empty when none.
QString queueFaults(const World &w, const YSync::ReconcileQueues &q);

// A random tree in step on all three sides.
World randomWorld(std::mt19937 &rng, int files);
// Random changes on one side (the disk or the service), as a user or another
// device would make them.
void perturbDisk(World &w, std::mt19937 &rng, int changes);
void perturbService(World &w, std::mt19937 &rng, int changes);

// A tree from its text: entries separated by blanks, "a/" a folder, "a/f=x"
// a file with the content x (its time follows from the content, so equal
// contents are in step). Folders above an entry are made.
Tree parseTree(const QString &text);
// The three views: the database holds the rows of its tree, in step.
World worldOf(const QString &disk, const QString &database, const QString &service);
// The queued work as sorted text: "UP a/f", "DOWN a/g", "LDEL a", "RDEL a",
// "LMOVE a>b", "RMOVE a>b", "LADD a", "RADD a", "CONFLICT a", relative paths.
QString describe(const YSync::ReconcileQueues &q);
QString describe(const Tree &t);

// The outcome of one seed.
struct Outcome
{
    bool converged = false;
    int rounds = 0;
    QString fault;  // empty when none
    int queuedEvents = 0;
};
// What a seed may draw beside the changes on both sides.
struct Extras
{
    // Now and then a folder on disk (or the sync folder itself) cannot be
    // listed for the first rounds, and is readable again afterwards.
    bool unreadable = false;
    // Now and then the sync folder reads as an empty folder for the first
    // rounds (its volume not mounted) while the database holds its rows.
    bool emptiedRoot = false;
    // Rows in every state the engine leaves them in when it stops part-way.
    bool rowStates = false;
};
Outcome runSeed(quint32 seed, int files = 12, int changes = 4, int maxRounds = 6, const Extras &extras = Extras());

} // namespace recmodel
