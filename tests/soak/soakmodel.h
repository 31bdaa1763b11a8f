#pragma once

// What the sync soak knows and checks: the trees the sides hold, the record
// of every content a side wrote (the oracle), and the checks made once the
// changes stopped.

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace yemu {
class Store;
}

namespace soak {

// One tree as a side holds it, paths relative to the sync folder ("a/b.txt").
struct Tree
{
    QMap<QString, QByteArray> files; // path -> MD5 (hex)
    QSet<QString> folders;
    bool operator==(const Tree &other) const { return files == other.files && folders == other.folders; }
    bool operator!=(const Tree &other) const { return !(*this == other); }
    // The MD5s of the files below folder ("" for all), by path.
    QMap<QString, QByteArray> filesBelow(const QString &folder) const;
};

// True for the client's own files in a sync folder, which the service never
// holds: the sync-state file, files being downloaded, a share's marker and
// folder icon settings.
bool isClientOwnFile(const QString &relative);

// Reads a local folder. MD5s are kept by inode, size and change time, so that
// a second read hashes only what changed.
class TreeReader
{
public:
    Tree read(const QString &root);

private:
    struct Seen
    {
        quint64 inode = 0;
        qint64 size = -1;
        qint64 ctimeNs = 0;
        QByteArray md5;
    };
    QHash<QString, Seen> m_seen;
};

// The tree the service holds below remoteRoot ("/<user>/Yelvo/Sync"); deleted entries left out.
Tree serviceTree(yemu::Store &store, const QString &remoteRoot);

// The differences between two trees, one line each, naming the two sides.
QStringList treeDifferences(const Tree &a, const QString &aName, const Tree &b, const QString &bName);

// A name with every conflict mark taken out: "report(Conflicted 2).txt" -> "report.txt".
QString withoutConflictMarks(const QString &name);
// A name as the client's name repair leaves it: the characters the service
// refuses and control characters (the line separator too) become "_",
// trailing blanks go, Unicode form C.
QString repairedName(const QString &name);

// The oracle: every content a side wrote, who wrote it, the names it had, and
// whether a side later deleted or replaced it knowingly (it read that very
// content at the path before it deleted or overwrote it). Contents are told
// apart by their MD5; the driver never writes the same bytes twice.
class Oracle
{
public:
    // `replaced`: the content the side overwrote there, empty for a new file.
    // When another side had renamed that very content away from the path
    // already, the writer had not seen the rename yet, and sync may take the
    // new content where the old one went (an edit follows its file): the
    // content may then be found under the names the old one took from there
    // on, as well as at its own path.
    void written(const QByteArray &md5, const QString &path, const QString &side, int op,
                 const QByteArray &replaced = QByteArray());
    // A side deleted or replaced the content it read.
    void removed(const QByteArray &md5, int op);
    // A side renamed or moved the content it read at its old path.
    void renamed(const QByteArray &md5, const QString &newPath, const QString &side);
    // A side renamed or moved a path: every live content whose latest path
    // that was takes the new one too, also one the side never saw (written elsewhere
    // meanwhile), as sync brings such a change after the move.
    void pathRenamed(const QString &from, const QString &to, const QString &side);
    bool knows(const QByteArray &md5) const { return m_contents.contains(md5); }
    int liveCount() const;
    int writtenCount() const { return m_contents.size(); }

    // The live contents that the tree does not hold under a name they had
    // (or that name with conflict marks, or repaired), one line each; a line
    // names where the content lies outside the tree when `elsewhere` knows it.
    QStringList lost(const Tree &tree, const QHash<QByteArray, QString> &elsewhere = {}) const;

    struct Content
    {
        QString side;
        int op = 0;
        int removedBy = 0; // the op that deleted or replaced it knowingly; 0 while live
        // Every path it had, in the order it had them: a path it returns to
        // (renamed away and back) comes again, so the last one is always
        // where it is now, the one a later move of a path takes it from.
        QStringList paths;
        QStringList movers; // the side that gave it each of paths (the writer the first)
        // Where a rename it raced may have taken it, in order (see written()).
        QStringList followed;
    };
    const QHash<QByteArray, Content> &contents() const { return m_contents; }

private:
    QHash<QByteArray, Content> m_contents;
};

// The canary check: what changed in a folder outside the sync folders.
QStringList canaryDifferences(const Tree &before, const Tree &after, const QString &name);

} // namespace soak
