/*
 * Builds trees of relative paths and MD5s from a local folder or the service's store, and checks
 * them against each other and against the record of what the sides wrote. TreeReader and
 * serviceTree give the same Tree form, so treeDifferences can compare either kind. The Oracle is
 * fed as changes happen, and lost() then looks up its live contents in a tree, first by MD5 and
 * then by name. Its calls must come in the order of the changes, since written() reads the renames
 * recorded so far to tell where an overwritten content had gone.
 */
#include "soakmodel.h"

#include "store.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>

namespace soak {

namespace {

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole name.
QString lastName(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The form two names are compared in: repaired, conflict marks out.
QString comparable(const QString &name)
{
    // A recorded "a:b.txt" and a found "a_b(Conflicted 2).txt" both come out as "a_b.txt".
    return withoutConflictMarks(repairedName(name));
}

// ok is false both when the file can't be opened and when reading it fails, and the hash must not
// be used then.
QByteArray fileMd5(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    if (!*ok)
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Md5);
    *ok = hash.addData(&file);
    return hash.result().toHex();
}

} // namespace

QMap<QString, QByteArray> Tree::filesBelow(const QString &folder) const
{
    // Paths are relative, so the prefix "/" made from an empty folder would match nothing.
    if (folder.isEmpty())
        return files;
    QMap<QString, QByteArray> out;
    // The slash keeps "ab/x.txt" out of what lies below "a".
    const QString prefix = folder + QLatin1Char('/');
    // QMap is sorted by key, so the paths with this prefix lie side by side and the first one
    // without it ends the walk.
    for (auto it = files.lowerBound(prefix); it != files.cend() && it.key().startsWith(prefix); ++it)
        out.insert(it.key(), it.value());
    return out;
}

bool isClientOwnFile(const QString &relative)
{
    const QString name = lastName(relative);
    // The sync-state file is matched by its whole relative path, so it counts at the root alone;
    // the others are matched by last name, in whatever folder they lie.
    return relative == QLatin1String(".yelvocloudsyncstate") || name.endsWith(QLatin1String(".yelvoclouddownload"))
           || name == QLatin1String(".yelvocloud") || name.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0;
}

Tree TreeReader::read(const QString &root)
{
    Tree tree;
    QHash<QString, Seen> seen;
    // System also lists dangling links and special files, which would otherwise be missing from
    // the tree. Links to folders are not followed.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Drops the root and the slash after it, so root must come without a trailing slash:
        // "/t/s" and "/t/s/d/a.txt" give "d/a.txt".
        const QString relative = path.mid(root.size() + 1);
        struct stat st {};
        // lstat describes a link itself, not its target, so a link is recorded below as
        // "not-a-file".
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue; // gone while the tree was read
        if (S_ISDIR(st.st_mode)) {
            tree.folders.insert(relative);
            continue;
        }
        if (isClientOwnFile(relative))
            continue;
        // A write moves the change time, and unlike the modification time a program can't simply
        // set it back. The cast comes before the multiplication to keep it in 64 bits.
        const qint64 ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        Seen entry = m_seen.value(relative);
        // A path not seen before gives a default entry with an empty MD5, which forces the hash.
        if (entry.inode != quint64(st.st_ino) || entry.size != qint64(st.st_size) || entry.ctimeNs != ctimeNs
            || entry.md5.isEmpty()) {
            bool ok = false;
            entry.md5 = S_ISREG(st.st_mode) ? fileMd5(path, &ok) : QByteArray("not-a-file");
            // An unreadable file stays out of both the tree and the cache, so the next read tries
            // it again.
            if (S_ISREG(st.st_mode) && !ok)
                continue;
            // These values were taken before hashing, so a write made meanwhile shows as another
            // change time on the next read.
            entry.inode = quint64(st.st_ino);
            entry.size = qint64(st.st_size);
            entry.ctimeNs = ctimeNs;
        }
        seen.insert(relative, entry);
        tree.files.insert(relative, entry.md5);
    }
    // Replacing the cache, not merging into it, drops the entries of paths that are gone.
    m_seen = seen;
    return tree;
}

Tree serviceTree(yemu::Store &store, const QString &remoteRoot)
{
    Tree tree;
    const QString prefix = remoteRoot + QLatin1Char('/');
    const QVector<yemu::Node> nodes = store.descendants(remoteRoot);
    // Collected in a pass of its own, so the check below doesn't depend on parents coming before
    // their children.
    QSet<QString> deleted;
    for (const yemu::Node &node : nodes) {
        if (node.deleted)
            deleted.insert(node.path);
    }
    for (const yemu::Node &node : nodes) {
        if (node.deleted || !node.path.startsWith(prefix))
            continue;
        // An entry below a deleted folder is gone with it.
        bool underDeleted = false;
        // Tests the folders between the root and the entry from the top down: for
        // "gone/inner/b.txt" below the root, "gone" and then "gone/inner". The search ends when
        // indexOf gives -1.
        for (int slash = node.path.indexOf(QLatin1Char('/'), prefix.size()); slash > 0 && !underDeleted;
             slash = node.path.indexOf(QLatin1Char('/'), slash + 1))
            underDeleted = deleted.contains(node.path.left(slash));
        if (underDeleted)
            continue;
        const QString relative = node.path.mid(prefix.size());
        if (node.kind == yemu::NodeKind::File) {
            // A file without a current revision stays in the tree with an empty MD5, so a
            // comparison still shows its path.
            const yemu::Revision *current = node.current();
            tree.files.insert(relative, current ? current->md5.toLatin1() : QByteArray());
        } else {
            tree.folders.insert(relative);
        }
    }
    return tree;
}

QStringList treeDifferences(const Tree &a, const QString &aName, const Tree &b, const QString &bName)
{
    QStringList out;
    for (auto it = a.files.cbegin(); it != a.files.cend(); ++it) {
        if (!b.files.contains(it.key()))
            out << QStringLiteral("file only on %1: %2 (%3)").arg(aName, it.key(), QString::fromLatin1(it.value()));
        else if (b.files.value(it.key()) != it.value())
            out << QStringLiteral("file differs: %1 (%2 %3, %4 %5)")
                       .arg(it.key(), aName, QString::fromLatin1(it.value()), bName,
                            QString::fromLatin1(b.files.value(it.key())));
    }
    // Files on both sides were compared above, so this pass adds just those missing from a.
    for (auto it = b.files.cbegin(); it != b.files.cend(); ++it) {
        if (!a.files.contains(it.key()))
            out << QStringLiteral("file only on %1: %2 (%3)").arg(bName, it.key(), QString::fromLatin1(it.value()));
    }
    // QSet has no fixed order; sorting keeps the lines the same from run to run.
    QStringList onlyA = (a.folders - b.folders).values();
    QStringList onlyB = (b.folders - a.folders).values();
    onlyA.sort();
    onlyB.sort();
    for (const QString &f : onlyA)
        out << QStringLiteral("folder only on %1: %2").arg(aName, f);
    for (const QString &f : onlyB)
        out << QStringLiteral("folder only on %1: %2").arg(bName, f);
    return out;
}

QString withoutConflictMarks(const QString &name)
{
    static const QRegularExpression mark(QStringLiteral("\\(Conflicted(?: \\d+)?\\)"));
    QString out = name;
    return out.remove(mark);
}

QString repairedName(const QString &name)
{
    // Composing first makes a letter with a separate accent equal to the single character.
    QString out = name.normalized(QString::NormalizationForm_C);
    // The slash isn't replaced, so this takes one name, not a path. A tab at the end becomes "_"
    // here and is no longer a blank to trim.
    for (QChar &c : out) {
        if ((c.unicode() < 0x20 && c != QLatin1Char('\n')) || c.unicode() == 0x7f || c.unicode() == 0x2028
            || QStringLiteral("\\|>\"<*?:").contains(c))
            c = QLatin1Char('_');
    }
    while (out.endsWith(QLatin1Char(' ')))
        out.chop(1);
    return out;
}

void Oracle::written(const QByteArray &md5, const QString &path, const QString &side, int op,
                     const QByteArray &replaced)
{
    // Where the content overwritten had gone from this path meanwhile, by a
    // rename of another side: that rename had not reached the writer.
    QStringList followed;
    const auto old = replaced.isEmpty() ? m_contents.cend() : m_contents.constFind(replaced);
    if (old != m_contents.cend()) {
        // The last time the old content was at this path counts, and the entry after it tells
        // where it went and who moved it. With paths a, b, c moved by S, a write by B at a gets b
        // and c as followed; had B made the first move, it knew of it and followed stays empty.
        const int at = old->paths.lastIndexOf(path);
        if (at >= 0 && at + 1 < old->paths.size() && old->movers.value(at + 1) != side)
            followed = old->paths.mid(at + 1);
    }
    // Inserting may rehash and invalidate old, so followed was copied out before this.
    Content &c = m_contents[md5];
    c.side = side;
    c.op = op;
    c.removedBy = 0;
    c.paths = QStringList{path};
    c.movers = QStringList{side};
    c.followed = followed;
}

void Oracle::removed(const QByteArray &md5, int op)
{
    // The first removal stands and an unknown MD5 is ignored. op must not be 0, which means live.
    auto it = m_contents.find(md5);
    if (it != m_contents.end() && it->removedBy == 0)
        it->removedBy = op;
}

void Oracle::renamed(const QByteArray &md5, const QString &newPath, const QString &side)
{
    auto it = m_contents.find(md5);
    // paths holds at least the path written, so last() is valid. Skipping a repeat keeps paths and
    // movers in step with one entry per move.
    if (it != m_contents.end() && it->paths.last() != newPath) {
        it->paths << newPath;
        it->movers << side;
    }
}

void Oracle::pathRenamed(const QString &from, const QString &to, const QString &side)
{
    if (from == to)
        return;
    // Paths are matched whole, so a folder's move reaches the contents below it just when it is
    // given file by file. After renamed() for the same move the last path is already the new one,
    // so nothing is added twice.
    for (Content &c : m_contents) {
        if (c.removedBy != 0)
            continue;
        if (!c.paths.isEmpty() && c.paths.last() == from) {
            c.paths << to;
            c.movers << side;
        }
        // A rename of where a rename it raced took it takes it on too, as
        // the one of a rotation that follows.
        if (!c.followed.isEmpty() && c.followed.last() == from)
            c.followed << to;
    }
}

int Oracle::liveCount() const
{
    int n = 0;
    for (const Content &c : m_contents)
        n += c.removedBy == 0 ? 1 : 0;
    return n;
}

QStringList Oracle::lost(const Tree &tree, const QHash<QByteArray, QString> &elsewhere) const
{
    // One content can lie at several paths, as in a file and its conflict copy.
    QHash<QByteArray, QStringList> where;
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it)
        where[it.value()] << it.key();
    QStringList out;
    for (auto it = m_contents.cbegin(); it != m_contents.cend(); ++it) {
        const Content &c = it.value();
        if (c.removedBy != 0)
            continue;
        const QStringList found = where.value(it.key());
        // Just the last part of a path counts, so a file whose folder was renamed is still found.
        // One copy under a fitting name is enough.
        QSet<QString> names;
        for (const QString &p : c.paths + c.followed)
            names.insert(comparable(lastName(p)));
        bool atName = false;
        for (const QString &p : found)
            atName = atName || names.contains(comparable(lastName(p)));
        if (atName)
            continue;
        QString as = c.paths.join(QLatin1String(" -> "));
        if (!c.followed.isEmpty())
            as += QStringLiteral(" (or, after a rename it raced, %1)").arg(c.followed.join(QLatin1String(" -> ")));
        // The paths go in with the last arg call, so a "%3" inside a file name isn't taken for a
        // placeholder.
        if (found.isEmpty())
            out << QStringLiteral("lost: %1 written by %2 in op %3 as %4%5")
                       .arg(QString::fromLatin1(it.key()), c.side)
                       .arg(c.op)
                       .arg(as,
                            elsewhere.contains(it.key()) ? QStringLiteral(" (in %1)").arg(elsewhere.value(it.key()))
                                                         : QString());
        else
            out << QStringLiteral("under another name: %1 written by %2 in op %3 as %4, found as %5")
                       .arg(QString::fromLatin1(it.key()), c.side)
                       .arg(c.op)
                       .arg(as, found.join(QLatin1String(", ")));
    }
    // The hash gives the contents in no fixed order.
    out.sort();
    return out;
}

QStringList canaryDifferences(const Tree &before, const Tree &after, const QString &name)
{
    QStringList out;
    for (const QString &line : treeDifferences(before, QStringLiteral("before"), after, QStringLiteral("after")))
        out << name + QStringLiteral(" changed: ") + line;
    return out;
}

} // namespace soak
