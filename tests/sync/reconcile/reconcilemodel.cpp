/*
 * Runs YSync's reconciliation against an in-memory model of a disk, a service and a database, and
 * checks that the two sides end up equal with no content lost. runSeed builds a World that is in
 * step, changes both sides at random, then repeats a round: inputsOf turns the World into views,
 * YSync::reconcile queues work, queueFaults checks the queues and apply carries them out. Once
 * nothing is queued, differences must find nothing. The World is shared by all steps, and
 * Environment lets the engine read and change it. Keys are paths relative to the sync folder:
 * empty means the folder itself, null a path outside it.
 */
#include "reconcilemodel.h"

#include "filesystem.h"
#include "ylocaldeleteevent.h"
#include "ysyncfile.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace recmodel {

// Trees, rows and shares are keyed by relative paths; these roots are put in front only where a
// path goes to the engine, and taken off again by relOf.
const QString LocalRoot = QStringLiteral("/sync");
const QString RemoteRoot = QStringLiteral("/u/Yelvo/Sync");

namespace {

// A count of zero or less gives 0 without using up a random number. Whether a call draws therefore
// matters: an added or dropped draw changes everything a given seed produces after it.
int pick(std::mt19937 &rng, int count)
{
    return count <= 0 ? 0 : int(rng() % quint32(count));
}

QStringList entries(const Tree &tree, bool folders)
{
    QStringList out;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it->folder == folders)
            out << it.key();
    }
    return out;
}

// An empty folder is the sync folder, so the name stands alone: a leading slash would give a key
// that no other lookup finds.
QString join(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

QString nameOf(const QString &rel)
{
    return rel.section(QLatin1Char('/'), -1);
}

// The folder is free for a new entry: every folder above it is a folder.
bool canPlace(const Tree &tree, const QString &rel)
{
    // An ancestor that is missing is no obstacle, since ensureParents can make it. The entry at
    // rel itself is not looked at, so callers test that separately.
    for (QString p = parentOf(rel); !p.isEmpty(); p = parentOf(p)) {
        const auto it = tree.constFind(p);
        if (it != tree.cend() && !it->folder)
            return false;
    }
    return true;
}

// For "a/b/c" this adds rows for "a/b/c", "a/b" and "a". A row that exists keeps its flag, even
// where updated differs.
void addFolderRows(World &w, const QString &rel, bool updated)
{
    for (QString p = rel; !p.isEmpty(); p = parentOf(p)) {
        if (!w.folders.contains(p))
            w.folders.insert(p, updated);
    }
}

// Takes file rows and folder rows alike. An empty rel would match everything and clear both
// tables, so callers rule it out first.
void removeRowsAt(World &w, const QString &rel)
{
    for (auto it = w.rows.begin(); it != w.rows.end();)
        it = atOrBelow(rel, it.key()) ? w.rows.erase(it) : std::next(it);
    for (auto it = w.folders.begin(); it != w.folders.end();)
        it = atOrBelow(rel, it.key()) ? w.folders.erase(it) : std::next(it);
}

// Needs rel to be at or below from. With from "a/b", to "x" and rel "a/b/c", the rest "/c" is kept
// and the result is "x/c".
QString rebased(const QString &from, const QString &to, const QString &rel)
{
    return to + rel.mid(from.size());
}

// The dotfiles below a folder that moved on disk travel with it; the share
// manager records the new place once the move is the service's too.
void moveShares(World &w, const QString &from, const QString &to, bool record)
{
    // The key is where the shared folder lies on disk, the value the place its dotfile records. A
    // new map is filled because changing keys during the walk would upset the iteration.
    QMap<QString, QString> shares;
    for (auto it = w.shares.cbegin(); it != w.shares.cend(); ++it) {
        const QString key = atOrBelow(from, it.key()) ? rebased(from, to, it.key()) : it.key();
        // Without record the value keeps the old place, so blockedByMove goes on reporting where
        // the folder used to be. With it, only shares whose key really changed are brought up to
        // date.
        shares.insert(key, record && key != it.key() ? key : it.value());
    }
    w.shares = shares;
}

// The share manager records the place of the shares that moved there.
void recordShares(World &w, const QString &rel)
{
    // Used after a move made on disk has reached the service: the keys already hold the new place,
    // and only the recorded values lag behind.
    for (auto it = w.shares.begin(); it != w.shares.end(); ++it) {
        if (atOrBelow(rel, it.key()))
            it.value() = it.key();
    }
}

bool unknownOnDisk(const World &w, const QString &rel)
{
    return presenceOf(w, rel) == FileSystem::Presence::Unknown;
}

// A folder that cannot be listed stays so when a folder above it moves.
void moveUnreadable(World &w, const QString &from, const QString &to)
{
    QSet<QString> moved;
    // The empty entry stands for the sync folder itself, which does not move, so it is kept as it
    // is.
    for (const QString &u : qAsConst(w.unreadable))
        moved.insert(!u.isEmpty() && atOrBelow(from, u) ? rebased(from, to, u) : u);
    w.unreadable = moved;
}

void dropShares(World &w, const QString &rel)
{
    for (auto it = w.shares.begin(); it != w.shares.end();)
        it = atOrBelow(rel, it.key()) ? w.shares.erase(it) : std::next(it);
}

void moveRows(World &w, const QString &from, const QString &to)
{
    // File rows and folder rows are rekeyed together, values untouched, so revision and checksum
    // survive the move and the files need no new transfer to be in step.
    QMap<QString, Row> rows;
    for (auto it = w.rows.cbegin(); it != w.rows.cend(); ++it)
        rows.insert(atOrBelow(from, it.key()) ? rebased(from, to, it.key()) : it.key(), it.value());
    w.rows = rows;
    QMap<QString, bool> folders;
    for (auto it = w.folders.cbegin(); it != w.folders.cend(); ++it)
        folders.insert(atOrBelow(from, it.key()) ? rebased(from, to, it.key()) : it.key(), it.value());
    w.folders = folders;
    // The destination may lie in folders the database has not met yet; they need rows too, or
    // differences reports a folder without row.
    addFolderRows(w, parentOf(to), true);
}

void storeRow(World &w, const QString &rel, const Node &disk, int revision)
{
    // A whole new row replaces the old one, so a part-way state or a newPath left there is gone
    // after a completed transfer.
    Row row;
    // Sizes are counted in UTF-8 bytes. inStep and inputsOf count the same way; counting
    // characters in one of them would make files with other letters look changed.
    row.size = disk.content.toUtf8().size();
    row.modified = disk.mtime;
    row.checksum = checksumOf(disk.content);
    row.revision = revision;
    w.rows.insert(rel, row);
    addFolderRows(w, parentOf(rel), true);
}

// The file on disk is the one the database knows as in step.
bool inStep(const World &w, const QString &rel)
{
    // Compares state, size and modification time but not the checksum. Every change made in the
    // model therefore has to give the file a new mtime, or an edit of equal length would go
    // unnoticed.
    const auto row = w.rows.constFind(rel);
    const auto node = w.disk.constFind(rel);
    return row != w.rows.cend() && node != w.disk.cend() && row->state == 1
           && row->size == node->content.toUtf8().size() && row->modified == node->mtime;
}

bool upload(World &w, const QString &rel)
{
    // Returns false and changes nothing when the file is gone, is a folder, cannot be seen, or
    // when a folder or file on the service stands in the way.
    const auto node = w.disk.constFind(rel);
    if (node == w.disk.cend() || node->folder || !canPlace(w.service, rel)
        || presenceOf(w, rel) != FileSystem::Presence::Present)
        return false;
    const auto existing = w.service.constFind(rel);
    if (existing != w.service.cend() && existing->folder)
        return false;
    // Parents come first so that a tree never holds an entry without its folders.
    ensureParents(w.service, rel);
    Node put = *node;
    // A new file starts at revision 1; over an existing file at revision 3 it becomes 4. The old
    // content on the service is replaced, so whoever needs it must copy it away before.
    put.revision = existing == w.service.cend() ? 1 : existing->revision + 1;
    w.service.insert(rel, put);
    storeRow(w, rel, *node, put.revision);
    return true;
}

QString caseFlipped(const QString &name)
{
    // "f3.txt" becomes "F3.TXT", and "F3.TXT" becomes "f3.txt" again. A name without letters comes
    // back unchanged, which moveTree and the twin case below refuse because the target exists.
    const QString upper = name.toUpper();
    return upper != name ? upper : name.toLower();
}

void perturb(World &w, Tree &tree, bool service, std::mt19937 &rng, int changes)
{
    // tree is the disk or the service of the same World. Rows are left alone by nearly all
    // changes, since the gap between a tree and the rows is what the reconciliation has to detect.
    for (int i = 0; i < changes; ++i) {
        // Both lists are taken anew for each change, as the previous one may have removed or
        // renamed what they named.
        const QStringList files = entries(tree, false);
        const QStringList folders = entries(tree, true);
        // The service draws from operations 0 to 9 only; 10 and 11 need rows or dotfiles of this
        // client and apply to the disk alone. A draw whose condition fails makes no change, except
        // that 0 without files turns into a new file.
        const int op = pick(rng, service ? 10 : 12);
        if (op == 0 && !files.isEmpty()) {  // change a file
            Node &n = tree[files.at(pick(rng, files.size()))];
            n.content = w.freshContent();
            // The clock only goes up, so each edit gets a time no earlier file of this World had
            // and inStep sees it, even if the size is the same.
            n.mtime = ++w.clock;
            // Only the service counts revisions; upload works out the number for a change made on
            // disk.
            n.revision += service ? 1 : 0;
        } else if (op == 1 || (op == 0 && files.isEmpty())) {  // new file
            // The sync folder itself is chosen in one case of three, or when there are no folders.
            // The test for an empty list keeps folders.at from being called on it.
            const QString folder = pick(rng, 3) == 0 || folders.isEmpty() ? QString() : folders.at(pick(rng, folders.size()));
            Node n;
            n.content = w.freshContent();
            n.mtime = ++w.clock;
            n.revision = 1;
            tree.insert(join(folder, QStringLiteral("n%1.txt").arg(++w.tokens)), n);
        } else if (op == 2 && !files.isEmpty()) {  // delete a file
            tree.remove(files.at(pick(rng, files.size())));
        } else if (op == 3 && !folders.isEmpty()) {  // delete a folder
            const QString folder = folders.at(pick(rng, folders.size()));
            removeTree(tree, folder);
            // Dotfiles lie on disk, so a deletion on the service leaves the shares until apply
            // removes the local folder.
            if (!service)
                dropShares(w, folder);
        } else if (op == 4) {  // new folder, with a file half of the time
            const QString parent = folders.isEmpty() || pick(rng, 2) ? QString() : folders.at(pick(rng, folders.size()));
            const QString folder = join(parent, QStringLiteral("D%1").arg(++w.tokens));
            Node f;
            f.folder = true;
            ensureParents(tree, folder);
            tree.insert(folder, f);
            // Without a file the folder stays empty, which only the folder sets can carry to the
            // other side, as no file fingerprint names it.
            if (pick(rng, 2)) {
                Node n;
                n.content = w.freshContent();
                n.mtime = ++w.clock;
                n.revision = 1;
                tree.insert(join(folder, QStringLiteral("m%1.txt").arg(++w.tokens)), n);
            }
        } else if (op == 5 && !files.isEmpty()) {  // rename or move a file
            const QString from = files.at(pick(rng, files.size()));
            const QString folder = folders.isEmpty() || pick(rng, 2) ? parentOf(from) : folders.at(pick(rng, folders.size()));
            // The token in the name has not been used before, so the target is free and the move
            // is not refused for a name in use.
            moveTree(tree, from, join(folder, QStringLiteral("r%1.txt").arg(++w.tokens)));
        } else if (op == 6 && !files.isEmpty()) {  // a file's name in other letter case
            const QString from = files.at(pick(rng, files.size()));
            moveTree(tree, from, join(parentOf(from), caseFlipped(nameOf(from))));
        } else if (op == 7 && !folders.isEmpty()) {  // a folder's name in other letter case
            const QString from = folders.at(pick(rng, folders.size()));
            const QString to = join(parentOf(from), caseFlipped(nameOf(from)));
            if (moveTree(tree, from, to) && !service)
                moveShares(w, from, to, false);
        } else if (op == 8 && !folders.isEmpty()) {  // rename a folder
            const QString from = folders.at(pick(rng, folders.size()));
            const QString to = join(parentOf(from), QStringLiteral("R%1").arg(++w.tokens));
            if (moveTree(tree, from, to) && !service)
                moveShares(w, from, to, false);
        } else if (op == 9 && !files.isEmpty()) {  // a second file whose name differs only in case
            const QString from = files.at(pick(rng, files.size()));
            const QString twin = join(parentOf(from), caseFlipped(nameOf(from)));
            // A twin may exist from an earlier round of changes, and a name without letters is its
            // own twin. Either way the existing file must not be overwritten.
            if (!tree.contains(twin) && canPlace(tree, twin)) {
                Node n;
                n.content = w.freshContent();
                n.mtime = ++w.clock;
                n.revision = 1;
                tree.insert(twin, n);
            }
        } else if (op == 10 && !files.isEmpty()) {  // a rename the engine began and did not finish
            const QString from = files.at(pick(rng, files.size()));
            // Only a file in step with a finished row can be in the middle of a rename; for others
            // the state would contradict what is on disk.
            const auto row = w.rows.find(from);
            if (row == w.rows.end() || row->state != YSyncFile::UpdatedFileState || !inStep(w, from))
                continue;
            const QString to = join(parentOf(from), QStringLiteral("u%1.txt").arg(++w.tokens));
            // The row stays under the old path and newPath holds the target, so an interrupted
            // rename can be recognised from the row alone.
            row->state = YSyncFile::MovingFileState;
            row->newPath = to;
            // In two cases of three the file did move on disk; in the third only the row was
            // written before the stop. Both have to be recovered.
            if (pick(rng, 3))
                moveTree(tree, from, to);
        } else if (op == 11 && !w.shares.isEmpty()) {  // the user copies a shared folder
            const QString from = w.shares.keys().at(pick(rng, w.shares.size()));
            const QString to = join(parentOf(from), QStringLiteral("C%1").arg(++w.tokens));
            if (!tree.contains(from) || tree.contains(to))
                continue;
            // The copy is gathered in a tree of its own first, so that the walk does not run over
            // a tree that is being added to.
            Tree copy;
            for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
                if (atOrBelow(from, it.key()))
                    copy.insert(rebased(from, to, it.key()), it.value());
            }
            for (auto it = copy.cbegin(); it != copy.cend(); ++it)
                tree.insert(it.key(), it.value());
            // The copied dotfile still records what the original's did. Key and value differ,
            // which is how a copy or a move shows.
            w.shares.insert(to, w.shares.value(from));
        }
    }
    // An upload of the user's the engine could not finish: blocked until
    // the block index retries it.
    if (!service && pick(rng, 3) == 0) {
        // Only contents that no row knows qualify. Contents are unique per token, so the checksum
        // tells an unsynced file apart even if it was renamed.
        QSet<QString> recorded;
        for (const Row &row : qAsConst(w.rows))
            recorded.insert(row.checksum);
        QStringList unsynced;
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            if (!it->folder && !recorded.contains(checksumOf(it->content)))
                unsynced << it.key();
        }
        if (!unsynced.isEmpty())
            w.blockedUploads.insert(unsynced.at(pick(rng, unsynced.size())));
    }
}

// Rows the engine leaves when it stops part-way: an upload begun (no
// checksum yet), a download asked for, found, copying from another file of
// the sync folder or blocked by a failure. Each where the engine would
// leave it: a new file of the user's, or a version of the service's that has
// not come down to a file the user did not touch.
void leaveRowsPartWay(World &w, std::mt19937 &rng)
{
    // The draw below indexes this list with a count of 4; the two have to change together.
    static const int pending[] = {YSyncFile::DownloadingFileState, YSyncFile::DiscoveredFileState,
                                  YSyncFile::CopyingFileState, YSyncFile::BlockedFileState};
    for (auto it = w.disk.cbegin(); it != w.disk.cend(); ++it) {
        // The draw comes last, so it is spent only on files without a row, and about half of them
        // get one.
        if (it->folder || w.rows.contains(it.key()) || pick(rng, 2))
            continue;
        // The checksum stays empty, which marks an upload that was begun but whose content was not
        // yet recorded.
        Row row;
        row.size = it->content.toUtf8().size();
        row.modified = it->mtime;
        row.state = YSyncFile::UploadingFileState;
        w.rows.insert(it.key(), row);
    }
    for (auto it = w.service.cbegin(); it != w.service.cend(); ++it) {
        if (it->folder || pick(rng, 2))
            continue;
        const auto row = w.rows.find(it.key());
        const bool onDisk = w.disk.contains(it.key());
        // The local file is untouched since the last sync while the service holds another content:
        // a download the engine would have asked for.
        const bool changedThere = row != w.rows.end() && row->state == YSyncFile::UpdatedFileState
                                  && inStep(w, it.key()) && row->checksum != checksumOf(it->content);
        // Goes on for such a changed file, or for one that neither the disk nor the database
        // knows. A local file without that match may be the user's work, and a pending download
        // there would be an impossible state.
        if (!changedThere && (onDisk || row != w.rows.end()))
            continue;
        // An existing row keeps its old size and time, so it still describes the file on disk; a
        // file unknown here starts from an empty row.
        Row pendingRow = row != w.rows.end() ? row.value() : Row();
        pendingRow.state = pending[pick(rng, 4)];
        // Only a download already asked for carries the checksum and revision of the service's
        // version; the other states keep what the row held before.
        if (pendingRow.state == YSyncFile::DownloadingFileState) {
            pendingRow.checksum = checksumOf(it->content);
            pendingRow.revision = it->revision;
        }
        w.rows.insert(it.key(), pendingRow);
    }
}

} // namespace

QString World::freshContent()
{
    // The token makes each content unique in its World, which is what lets runSeed follow contents
    // across renames. The tail varies the length: token 9 gives "content-9-xx", as 9 % 7 is 2.
    ++tokens;
    return QStringLiteral("content-%1-").arg(tokens) + QString(tokens % 7, QLatin1Char('x'));
}

QString checksumOf(const QString &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString localPath(const QString &rel)
{
    return rel.isEmpty() ? LocalRoot : LocalRoot + QLatin1Char('/') + rel;
}

QString remotePath(const QString &rel)
{
    return rel.isEmpty() ? RemoteRoot : RemoteRoot + QLatin1Char('/') + rel;
}

static QString relOf(const QString &root, const QString &path)
{
    // Three results: an empty but non-null string for the root, null for a path outside it, else
    // the rest. Callers tell the first two apart with isNull, so returning QString() here would
    // turn the sync folder into a stranger.
    if (path == root)
        return QStringLiteral("");
    // The slash keeps a sibling out: "/sync2/a" is not below "/sync". "/sync/" alone is refused as
    // well, since nothing follows the slash. "/sync/a/b" gives "a/b".
    if (!path.startsWith(root + QLatin1Char('/')) || path.size() == root.size() + 1)
        return QString();
    return path.mid(root.size() + 1);
}

QString relOfLocal(const QString &path)
{
    return relOf(LocalRoot, path);
}

QString relOfRemote(const QString &path)
{
    return relOf(RemoteRoot, path);
}

QString parentOf(const QString &rel)
{
    // "a/b" gives "a", and "a" gives the empty string. Loops that climb with this function end on
    // isEmpty.
    const int slash = rel.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral("") : rel.left(slash);
}

bool atOrBelow(const QString &parent, const QString &rel)
{
    // An empty parent covers everything. A null one counts as empty too, so a path outside the
    // sync folder must be sorted out before it is passed as parent. The added slash keeps "ab"
    // from counting as below "a".
    return parent.isEmpty() || rel == parent || rel.startsWith(parent + QLatin1Char('/'));
}

FileSystem::Presence presenceOf(const World &w, const QString &rel)
{
    // The order of the tests matters: the sync folder itself is present even while it reads empty,
    // and while it does, everything in it is absent rather than unknown.
    if (rel.isNull())
        return FileSystem::Presence::Absent;
    if (rel.isEmpty())
        return FileSystem::Presence::Present;
    if (w.rootEmptied)
        return FileSystem::Presence::Absent;
    for (QString p = rel; !p.isEmpty();) {
        // Climbs before it tests, so a folder that cannot be listed is itself present and only
        // what lies below it is unknown. For "a/b" it tests "a" and then the empty path, the sync
        // folder.
        p = parentOf(p);
        if (w.unreadable.contains(p))
            return FileSystem::Presence::Unknown;
    }
    return w.disk.contains(rel) ? FileSystem::Presence::Present : FileSystem::Presence::Absent;
}

void ensureParents(Tree &tree, const QString &rel)
{
    for (QString p = parentOf(rel); !p.isEmpty(); p = parentOf(p)) {
        // Whatever is already there stays, even a file, so callers check canPlace first where a
        // file could be in the way.
        if (!tree.contains(p)) {
            Node folder;
            folder.folder = true;
            tree.insert(p, folder);
        }
    }
}

void removeTree(Tree &tree, const QString &rel)
{
    // Takes rel and all below it. An empty rel would empty the tree, which callers must exclude.
    for (auto it = tree.begin(); it != tree.end();)
        it = atOrBelow(rel, it.key()) ? tree.erase(it) : std::next(it);
}

bool moveTree(Tree &tree, const QString &from, const QString &to)
{
    // All refusals come before the first change, so a false result leaves the tree as it was. The
    // sync folder cannot move, the target must be free, and "a" cannot go to "a/b", below itself.
    if (from.isEmpty() || to.isEmpty() || !tree.contains(from) || tree.contains(to) || atOrBelow(from, to)
        || !canPlace(tree, to))
        return false;
    // Entries are taken out and held aside until the walk is over; putting them back at once could
    // make the walk meet them again under their new keys.
    Tree moved;
    for (auto it = tree.begin(); it != tree.end();) {
        if (atOrBelow(from, it.key())) {
            moved.insert(rebased(from, to, it.key()), it.value());
            it = tree.erase(it);
        } else {
            ++it;
        }
    }
    ensureParents(tree, to);
    for (auto it = moved.cbegin(); it != moved.cend(); ++it)
        tree.insert(it.key(), it.value());
    return true;
}

// --- environment ---------------------------------------------------------------

QString Environment::toLocalPath(const QString &remote) const
{
    const QString rel = relOfRemote(remote);
    // isNull and not isEmpty: the root of the sync area has an empty relative path and has to map
    // to the local root.
    return rel.isNull() ? QString() : localPath(rel);
}

QString Environment::toRemotePath(const QString &local) const
{
    const QString rel = relOfLocal(local);
    return rel.isNull() ? QString() : remotePath(rel);
}

// As the engine's: an entry that cannot be looked at does not exist for it.
bool Environment::exists(const QString &local) const
{
    const QString rel = relOfLocal(local);
    // Outside the sync folder only the file system root exists in the model.
    if (rel.isNull())
        return local == QLatin1String("/");
    return presenceOf(m_w, rel) == FileSystem::Presence::Present;
}

bool Environment::isDir(const QString &local) const
{
    const QString rel = relOfLocal(local);
    // Paths outside and the sync folder itself count as folders without a look at the tree. The
    // rest must also be visible, so a folder below an unlistable one is no folder here.
    if (rel.isNull() || rel.isEmpty())
        return true;
    const auto it = m_w.disk.constFind(rel);
    return exists(local) && it != m_w.disk.cend() && it->folder;
}

QString Environment::topmostMissingPath(const QString &local) const
{
    // The engine's own search, over the model's disk.
    return YSync::nearestExistingParent(local, [this](const QString &path) {
        // Unknown is passed on separately, because exists() folds it into "not there" and the
        // search would then take a hidden path for a missing one.
        const QString rel = relOfLocal(path);
        if (!rel.isNull() && presenceOf(m_w, rel) == FileSystem::Presence::Unknown)
            return FileSystem::Presence::Unknown;
        return exists(path) ? FileSystem::Presence::Present : FileSystem::Presence::Absent;
    });
}

bool Environment::renameFolder(const QString &from, const QString &to)
{
    // The presence tests come first because moveTree changes the disk as soon as it accepts. A
    // target that cannot be seen is refused, as something might be there.
    if (presenceOf(m_w, relOfLocal(from)) != FileSystem::Presence::Present
        || presenceOf(m_w, relOfLocal(to)) == FileSystem::Presence::Unknown
        || !moveTree(m_w.disk, relOfLocal(from), relOfLocal(to)))
        return false;
    // Rows and the service are left for the queued work. Shares move without being recorded, as
    // the service does not have the new place yet.
    moveShares(m_w, relOfLocal(from), relOfLocal(to), false);
    moveUnreadable(m_w, relOfLocal(from), relOfLocal(to));
    return true;
}

YSyncFile Environment::rowAt(const QString &rel) const
{
    const auto it = m_w.rows.constFind(rel);
    // A default YSyncFile stands for "no row", also for a path outside the sync folder.
    if (rel.isNull() || it == m_w.rows.cend())
        return YSyncFile();
    SyncManagerMessage::SyncFile file;
    file.size = it->size;
    file.checksum = it->checksum;
    file.modified = it->modified;
    // The model keeps no creation time, so the modification time serves for both.
    file.created = it->modified;
    file.revision = it->revision;
    file.localPath = localPath(rel);
    file.remotePath = remotePath(rel);
    YSyncFile row(file);
    if (it->state == YSyncFile::MovingFileState)
        row.setMovingFrom(QFileInfo(localPath(it->newPath)));
    // Set last, so that the row leaves with exactly the state held in the model, whatever the
    // calls before did to it.
    row.setState(it->state);
    return row;
}

YSyncFile Environment::fileByRemotePath(const QString &remote) const
{
    return rowAt(relOfRemote(remote));
}

YSyncFile Environment::fileByLocalPath(const QString &local) const
{
    return rowAt(relOfLocal(local));
}

bool Environment::updateFile(const YSyncFile &row)
{
    const QString rel = relOfLocal(row.localPath());
    // Only an existing row is changed. The key comes from the row's local path, so this cannot
    // move a row to another path.
    if (rel.isEmpty() || !m_w.rows.contains(rel))
        return false;
    Row &r = m_w.rows[rel];
    r.size = row.localSize();
    r.modified = row.modified();
    r.checksum = row.checksum();
    r.revision = row.revision();
    r.state = row.state();
    // An empty newPath is kept null instead of being converted; otherwise the model stores it as a
    // relative path like its keys.
    r.newPath = row.newPath().isEmpty() ? QString() : relOfLocal(row.newPath());
    return true;
}

bool Environment::deleteFileRow(const YSyncFile &row)
{
    return m_w.rows.remove(relOfLocal(row.localPath())) > 0;
}

bool Environment::deleteFolderRow(const QString &local)
{
    // Removes this one folder's row; rows of files and folders below it stay.
    return m_w.folders.remove(relOfLocal(local)) > 0;
}

qint64 Environment::createFolder(const QString &local)
{
    const QString rel = relOfLocal(local);
    // 0 means the path is outside the sync folder, 1 success; the model has no row ids. Only the
    // database changes, not the disk, and the sync folder itself gets no row.
    if (rel.isNull())
        return 0;
    if (!rel.isEmpty())
        addFolderRows(m_w, rel, false);
    return 1;
}

bool Environment::cachedFolder(const QString &local, bool *updated) const
{
    const auto it = m_w.folders.constFind(relOfLocal(local));
    // Without a row the caller's flag is left as it was, so it means something only when the
    // result is true. The pointer may be null.
    if (it == m_w.folders.cend())
        return false;
    if (updated)
        *updated = it.value();
    return true;
}

bool Environment::hasBlockedUploadUnder(const QString &local) const
{
    const QString rel = relOfLocal(local);
    // Counts a blocked upload at the path itself as well as below it; for the sync folder any
    // blocked upload will do.
    return std::any_of(m_w.blockedUploads.cbegin(), m_w.blockedUploads.cend(),
                       [&rel](const QString &b) { return atOrBelow(rel, b); });
}

bool Environment::hasPendingUploadUnder(const QString &) const
{
    // The model answers no for every folder, also where rows are in the uploading state.
    return false;
}

QPair<bool, QString> Environment::blockedByMove(const QString &folder) const
{
    // Entries set directly in dotfiles go first and return their path unchanged. Shares of the
    // World come second, and their recorded place is turned into an absolute path.
    const auto it = dotfiles.constFind(folder);
    if (it != dotfiles.cend())
        return qMakePair(true, it.value());
    const auto share = m_w.shares.constFind(relOfLocal(folder));
    // A share is reported even when it has not moved; the second value then equals the folder
    // itself.
    if (share != m_w.shares.cend())
        return qMakePair(true, localPath(share.value()));
    return qMakePair(false, QString());
}

QString Environment::dotfilePath(const QString &folder) const
{
    // apply cuts such a path at its last slash to get the folder back, so the dotfile has to lie
    // directly in it.
    return folder + QStringLiteral("/.yelvocloud");
}

// --- the views, the work and the checks -------------------------------------------

YSync::ReconcileInputs inputsOf(const World &w)
{
    YSync::ReconcileInputs in;
    // The roots are put in by hand, as trees and folder rows have no entry for the sync folder
    // itself.
    in.localFolders.insert(LocalRoot);
    in.databaseFolders.insert(LocalRoot);
    in.databaseRemoteFolders.insert(RemoteRoot);
    in.remoteFolders.insert(RemoteRoot);
    // The walk: what lies below a folder it cannot list is not seen, and the
    // folder is named unseen. A sync folder that reads as empty (no volume
    // mounted) is what the engine's check of the root names unseen.
    if (w.rootEmptied || w.unreadable.contains(QString(QLatin1String(""))))
        in.unseenLocal.insert(LocalRoot);
    // While the root reads empty the loop does not run at all, so the views show a disk with no
    // entries and only unseenLocal tells it from a real deletion.
    for (auto it = w.disk.cbegin(); it != w.disk.cend() && !w.rootEmptied; ++it) {
        if (presenceOf(w, it.key()) != FileSystem::Presence::Present)
            continue;
        // A folder that cannot be listed is still seen itself: it goes into unseenLocal and, just
        // below, into localFolders too.
        if (it->folder && w.unreadable.contains(it.key()))
            in.unseenLocal.insert(localPath(it.key()));
        if (it->folder)
            in.localFolders.insert(localPath(it.key()));
        else
            in.filesystemFiles.insert(YSync::FileFingerprint(it->content.toUtf8().size(), it->mtime, localPath(it.key())));
    }
    for (auto it = w.folders.cbegin(); it != w.folders.cend(); ++it) {
        in.databaseFolders.insert(localPath(it.key()));
        in.databaseRemoteFolders.insert(remotePath(it.key()));
    }
    for (auto it = w.rows.cbegin(); it != w.rows.cend(); ++it) {
        // Only finished rows enter the two database views. Part-way rows other than moving ones
        // are left out, so their files appear without a database entry.
        if (it->state == YSyncFile::UpdatedFileState) {
            in.databaseFiles.insert(YSync::FileFingerprint(it->size, it->modified, localPath(it.key())));
            in.remoteDatabase.insert(
                YSync::RemoteFingerprint(it->size, remotePath(it.key()), localPath(it.key()), it->checksum));
        } else if (it->state == YSyncFile::MovingFileState && !it->newPath.isEmpty()) {
            // Environment wants a World it may change; the cast is sound only because
            // fileByLocalPath does nothing but read.
            YSyncFile row = Environment(const_cast<World &>(w)).fileByLocalPath(localPath(it.key()));
            in.movingRows.append(row);
        }
    }
    for (auto it = w.service.cbegin(); it != w.service.cend(); ++it) {
        if (it->folder) {
            in.remoteFolders.insert(remotePath(it.key()));
            continue;
        }
        SyncManagerMessage::SyncFile file;
        file.size = it->content.toUtf8().size();
        file.revision = it->revision;
        file.checksum = checksumOf(it->content);
        file.modified = it->mtime;
        file.created = it->mtime;
        // The local path is where the file belongs, filled in whether or not the disk holds it.
        file.localPath = localPath(it.key());
        file.remotePath = remotePath(it.key());
        in.remoteListing.insert(YSync::RemoteFingerprint::fromSyncFile(file));
    }
    return in;
}

void apply(World &w, const YSync::ReconcileQueues &queued)
{
    // Works on a copy because reduceLocalDeletes changes the queues. Moves come first, since later
    // entries use the paths after them, and deletions go before transfers. Each step tests the
    // World again, as an earlier one may have altered what the queue was based on.
    YSync::ReconcileQueues q = queued;
    q.reduceLocalDeletes();
    // A copied dotfile does not make the copy a share: "/sync/C5/.yelvocloud" removes the share
    // entry at "C5".
    for (const QString &dotfile : q.copiedDotfiles)
        w.shares.remove(relOfLocal(dotfile.left(dotfile.lastIndexOf(QLatin1Char('/')))));

    for (const YSync::LocalMove &m : q.localMoves) {
        const QString from = relOfLocal(m.from), to = relOfLocal(m.to);
        if (unknownOnDisk(w, from) || unknownOnDisk(w, to))
            continue;
        // The disk already shows this move, so it is repeated on the service. Rows and shares
        // follow only if the service accepted it; otherwise they would claim a state that does not
        // exist.
        if (w.service.contains(from)) {
            if (moveTree(w.service, from, to)) {
                moveRows(w, from, to);
                recordShares(w, to);
            }
        } else if (w.disk.contains(to)) {
            // A source the service never had: the destination goes up.
            for (auto it = w.disk.cbegin(); it != w.disk.cend(); ++it) {
                if (!atOrBelow(to, it.key()))
                    continue;
                if (it->folder) {
                    // upload refuses folders, so they are copied here; without this an empty
                    // folder would not reach the service.
                    if (canPlace(w.service, it.key()) && !w.service.contains(it.key())) {
                        ensureParents(w.service, it.key());
                        w.service.insert(it.key(), it.value());
                        addFolderRows(w, it.key(), true);
                    }
                } else {
                    upload(w, it.key());
                }
            }
        }
    }
    for (const YSync::RemoteMove &m : q.remoteMoves) {
        const QString from = relOfRemote(m.from), to = relOfRemote(m.to);
        if (unknownOnDisk(w, from) || unknownOnDisk(w, to))
            continue;
        // The service already shows this move. Once the disk follows, both sides agree, so the
        // shares are recorded at the new place at once.
        if (moveTree(w.disk, from, to)) {
            moveRows(w, from, to);
            moveShares(w, from, to, true);
            moveUnreadable(w, from, to);
        }
    }
    for (const QString &path : q.remoteFolderAdds) {
        const QString rel = relOfRemote(path);
        if (rel.isEmpty() || !canPlace(w.disk, rel) || unknownOnDisk(w, rel))
            continue;
        const auto existing = w.disk.constFind(rel);
        // A local file of that name is not replaced by the folder; the entry is skipped and the
        // next round sees both.
        if (existing != w.disk.cend() && !existing->folder)
            continue;
        ensureParents(w.disk, rel);
        Node folder;
        folder.folder = true;
        w.disk.insert(rel, folder);
        addFolderRows(w, rel, true);
    }
    for (auto it = q.remoteDeletes.cbegin(); it != q.remoteDeletes.cend(); ++it) {
        const QString rel = relOfRemote(it.key());
        // What cannot be looked at is neither removed nor forgotten.
        if (rel.isEmpty() || unknownOnDisk(w, rel))
            continue;
        const auto node = w.disk.constFind(rel);
        // The local entry is already gone, so only the database has to forget it.
        if (node == w.disk.cend()) {
            removeRowsAt(w, rel);
        } else if (node->folder) {
            // A folder below that cannot be listed may hold work of the user's.
            bool keep = std::any_of(w.blockedUploads.cbegin(), w.blockedUploads.cend(),
                                    [&rel](const QString &b) { return atOrBelow(rel, b); })
                        || std::any_of(w.unreadable.cbegin(), w.unreadable.cend(),
                                       [&rel](const QString &u) { return atOrBelow(rel, u); });
            // All or nothing: one edited or new file keeps the whole folder with all its rows and
            // shares. In a folder of ten files with one changed, all ten stay.
            for (auto d = w.disk.cbegin(); !keep && d != w.disk.cend(); ++d)
                keep = atOrBelow(rel, d.key()) && !d->folder && !inStep(w, d.key());
            if (!keep) {
                removeTree(w.disk, rel);
                removeRowsAt(w, rel);
                dropShares(w, rel);
            }
        } else if (inStep(w, rel)) {
            w.disk.remove(rel);
            w.rows.remove(rel);
        }
    }
    for (const QString &path : q.localDeletes) {
        const QString rel = relOfLocal(path);
        // The event's own rules: only what is gone from disk is deleted on
        // the service, and a row of a version this client never had only
        // leaves the database.
        if (rel.isEmpty() || !YSync::YLocalDeleteEvent::deletesOnService(presenceOf(w, rel), false, false))
            continue;
        // Read before anything is removed, because the decision depends on the row's state.
        const YSyncFile row = Environment(w).fileByLocalPath(path);
        // The service holds a version that was not brought down, so its absence from disk is no
        // deletion by the user and the service keeps it.
        if (row.isValid() && YSync::YLocalDeleteEvent::neverSynced(row)) {
            w.rows.remove(rel);
            continue;
        }
        removeTree(w.service, rel);
        removeRowsAt(w, rel);
    }
    for (const QString &path : q.uploads) {
        const QString rel = relOfLocal(path);
        // A blocked upload waits for the retry at the end of the round, after the conflicts and
        // downloads.
        if (!w.blockedUploads.contains(rel))
            upload(w, rel);
    }
    for (const YSync::ConflictEntry &c : q.conflicts) {
        const QString rel = relOfRemote(c.remotePath);
        const auto local = w.disk.constFind(rel);
        if (rel.isEmpty() || local == w.disk.cend() || local->folder || unknownOnDisk(w, rel))
            continue;
        const auto server = w.service.constFind(rel);
        if (server != w.service.cend() && !server->folder) {
            // Both sides hold the same content, so there is no conflict to settle: the row is
            // written with the service's revision and no copy is made.
            if (checksumOf(server->content) == checksumOf(local->content)) {
                storeRow(w, rel, *local, server->revision);
                continue;
            }
            // The service's version gets a path of its own before the upload below replaces it. If
            // that name is taken too, the next one is derived from it, for up to 50 further tries.
            QString copy = next_conflict_path(rel);
            for (int i = 0; i < 50 && w.service.contains(copy); ++i)
                copy = next_conflict_path(copy);
            if (!w.service.contains(copy) && canPlace(w.service, copy))
                w.service.insert(copy, server.value());
        }
        // The local version keeps the original path and becomes the service's next revision.
        upload(w, rel);
    }
    for (const SyncManagerMessage::SyncFile &f : q.downloads) {
        const QString rel = relOfRemote(f.remotePath);
        const auto server = w.service.constFind(rel);
        // The service must still hold the version that was queued. An upload or a conflict earlier
        // in this round may have replaced it, and the old download is then dropped.
        if (rel.isEmpty() || server == w.service.cend() || server->folder || checksumOf(server->content) != f.checksum)
            continue;
        const auto local = w.disk.constFind(rel);
        if ((local != w.disk.cend() && local->folder) || !canPlace(w.disk, rel) || unknownOnDisk(w, rel))
            continue;
        ensureParents(w.disk, rel);
        Node n = server.value();
        // Disk and row both get the listed time; a different one on either would make the fresh
        // file look edited in the next round.
        n.mtime = f.modified;
        // A local file is replaced without a test of inStep, so a download wrongly queued over new
        // work can surface as lost content in runSeed.
        w.disk.insert(rel, n);
        storeRow(w, rel, n, server->revision);
    }
    for (const QString &path : q.localFolderAdds) {
        const QString rel = relOfLocal(path);
        if (rel.isEmpty() || !canPlace(w.service, rel) || unknownOnDisk(w, rel))
            continue;
        const auto existing = w.service.constFind(rel);
        // A file on the service with that name is left alone and the folder is not made.
        if (existing != w.service.cend() && !existing->folder)
            continue;
        ensureParents(w.service, rel);
        Node folder;
        folder.folder = true;
        w.service.insert(rel, folder);
        addFolderRows(w, rel, true);
    }
    // Ends the round for the rows that createFolder made: everything queued for them has had its
    // turn.
    for (auto it = w.folders.begin(); it != w.folders.end(); ++it)
        it.value() = true;
    // The block index retries the blocked uploads: they go up now, unless
    // the service has meanwhile put a file of its own there (then the next
    // reconciliation sees both).
    for (const QString &rel : qAsConst(w.blockedUploads)) {
        const auto server = w.service.constFind(rel);
        const auto row = w.rows.constFind(rel);
        // Goes up if the service has nothing there, or still has the version the row records. Any
        // other content came from the service's side and must not be overwritten unseen.
        if (server == w.service.cend() || (row != w.rows.cend() && row->checksum == checksumOf(server->content)))
            upload(w, rel);
    }
    // Cleared whether or not each one went up; what is left over is an ordinary unsynced file for
    // the next round.
    w.blockedUploads.clear();
}

QString differences(const World &w)
{
    QStringList out;
    // The paths of both sides together, so that an entry missing on either one is found. An empty
    // result means disk, service and rows agree.
    QSet<QString> paths;
    for (auto it = w.disk.cbegin(); it != w.disk.cend(); ++it)
        paths.insert(it.key());
    for (auto it = w.service.cbegin(); it != w.service.cend(); ++it)
        paths.insert(it.key());
    QStringList sorted = paths.values();
    // A set has no fixed order; sorting keeps the message the same for the same World.
    std::sort(sorted.begin(), sorted.end());
    for (const QString &p : sorted) {
        const auto d = w.disk.constFind(p);
        const auto s = w.service.constFind(p);
        if (d == w.disk.cend())
            out << QStringLiteral("only on the service: %1").arg(p);
        else if (s == w.service.cend())
            out << QStringLiteral("only on disk: %1").arg(p);
        else if (d->folder != s->folder || d->content != s->content)
            out << QStringLiteral("differs: %1").arg(p);
        if (d != w.disk.cend() && d->folder && !w.folders.contains(p))
            out << QStringLiteral("folder without row: %1").arg(p);
        // Equal trees are not enough: with a stale row the next round would take the file for
        // changed.
        if (d != w.disk.cend() && !d->folder && !inStep(w, p))
            out << QStringLiteral("file not in step with its row: %1").arg(p);
    }
    for (auto it = w.rows.cbegin(); it != w.rows.cend(); ++it) {
        // A row left part-way for a file that went meanwhile (an upload
        // whose file moved before it was sent) is read by nothing: the
        // comparison reads the rows in step, the uploads left part-way are
        // those whose files are there.
        const bool partWay = it->state != YSyncFile::UpdatedFileState && it->state != YSyncFile::MovingFileState;
        if (!w.disk.contains(it.key()) && !partWay)
            out << QStringLiteral("row without file: %1").arg(it.key());
    }
    for (auto it = w.folders.cbegin(); it != w.folders.cend(); ++it) {
        if (!w.disk.contains(it.key()))
            out << QStringLiteral("folder row without folder: %1").arg(it.key());
    }
    return out.join(QStringLiteral("; "));
}

QString queueFaults(const World &w, const YSync::ReconcileQueues &q)
{
    // Looks at the queues before apply, which skips much impossible work silently and would hide
    // such an entry.
    QStringList out;
    // What cannot be seen (a folder that cannot be listed, with what lies
    // below it; the whole sync folder while it reads empty) takes no part:
    // nothing there is queued, and no deletion of the user's takes it along.
    QSet<QString> unseen = w.unreadable;
    if (w.rootEmptied)
        unseen.insert(QStringLiteral(""));
    const auto seen = [&out, &unseen](const QString &rel, const char *what, bool deletion) {
        if (rel.isNull())
            return;
        for (const QString &u : unseen) {
            // A deletion is also wrong above an unseen folder: with "a/b" unseen, deleting "a" on
            // the service would take "a/b" along.
            if (atOrBelow(u, rel) || (deletion && atOrBelow(rel, u)))
                out << QStringLiteral("%1 of %2, which cannot be seen (%3)").arg(QLatin1String(what), rel, u);
        }
    };
    if (!unseen.isEmpty()) {
        for (const QString &p : q.uploads)
            seen(relOfLocal(p), "upload", false);
        for (const QString &p : q.localDeletes)
            seen(relOfLocal(p), "deletion on the service", true);
        for (const QString &p : q.localFolderAdds)
            seen(relOfLocal(p), "folder made on the service", false);
        for (const auto &m : q.localMoves) {
            seen(relOfLocal(m.from), "move on the service", false);
            seen(relOfLocal(m.to), "move on the service", false);
        }
        for (const auto &f : q.downloads)
            seen(relOfRemote(f.remotePath), "download", false);
        for (const auto &m : q.remoteMoves) {
            seen(relOfRemote(m.from), "move on disk", false);
            seen(relOfRemote(m.to), "move on disk", false);
        }
        // Not marked as a deletion that reaches down: a folder above an unseen one may be queued
        // here, because apply then keeps the whole folder.
        for (auto it = q.remoteDeletes.cbegin(); it != q.remoteDeletes.cend(); ++it)
            seen(relOfRemote(it.key()), "deletion on disk", false);
        for (const QString &p : q.remoteFolderAdds)
            seen(relOfRemote(p), "folder made on disk", false);
        for (const auto &c : q.conflicts)
            seen(relOfRemote(c.remotePath), "conflict", false);
    }
    const auto local = [&out](const QString &path, const char *what) {
        // isEmpty catches two faults at once: null for a path outside, and the empty path for the
        // sync folder itself, which is never to be moved, deleted or transferred.
        if (relOfLocal(path).isEmpty())
            out << QStringLiteral("%1 outside the sync folder: %2").arg(QLatin1String(what), path);
    };
    const auto remote = [&out](const QString &path, const char *what) {
        if (relOfRemote(path).isEmpty())
            out << QStringLiteral("%1 outside the sync area: %2").arg(QLatin1String(what), path);
    };
    for (const QString &p : q.uploads)
        local(p, "upload");
    for (const QString &p : q.localDeletes)
        local(p, "local delete");
    for (const QString &p : q.localFolderAdds)
        local(p, "local folder add");
    for (const auto &m : q.localMoves) {
        local(m.from, "local move");
        local(m.to, "local move");
    }
    for (const auto &f : q.downloads) {
        local(f.localPath, "download");
        remote(f.remotePath, "download");
    }
    for (const auto &m : q.remoteMoves) {
        remote(m.from, "remote move");
        remote(m.to, "remote move");
    }
    for (auto it = q.remoteDeletes.cbegin(); it != q.remoteDeletes.cend(); ++it)
        remote(it.key(), "remote delete");
    for (const QString &p : q.remoteFolderAdds)
        remote(p, "remote folder add");
    for (const auto &c : q.conflicts)
        remote(c.remotePath, "conflict");

    // An upload at or below a deletion contradicts it. Deleting "a" and uploading "a/f.txt" means
    // one entry has misread the user's work.
    for (const QString &up : q.uploads) {
        const QString rel = relOfLocal(up);
        for (const QString &del : q.localDeletes) {
            if (atOrBelow(relOfLocal(del), rel))
                out << QStringLiteral("upload %1 below local delete %2").arg(up, del);
        }
        for (auto it = q.remoteDeletes.cbegin(); it != q.remoteDeletes.cend(); ++it) {
            if (atOrBelow(relOfRemote(it.key()), rel))
                out << QStringLiteral("upload %1 below remote delete %2").arg(up, it.key());
        }
    }
    // A local deletion removes the file from the service, and apply does so before the downloads,
    // so there would be nothing left to fetch.
    for (const auto &f : q.downloads) {
        const QString rel = relOfLocal(f.localPath);
        for (const QString &del : q.localDeletes) {
            if (atOrBelow(relOfLocal(del), rel))
                out << QStringLiteral("download %1 below local delete %2").arg(f.localPath, del);
        }
    }
    return out.join(QStringLiteral("; "));
}

World randomWorld(std::mt19937 &rng, int files)
{
    World w;
    Tree tree;
    // Gives at least one folder, which the file loop relies on. With 10 files the count lies
    // between 1 and 5.
    const int folderCount = 1 + pick(rng, qMax(1, files / 2));
    QStringList folders;
    for (int i = 0; i < folderCount; ++i) {
        const QString parent = folders.isEmpty() || pick(rng, 3) == 0 ? QString() : folders.at(pick(rng, folders.size()));
        const QString folder = join(parent, QStringLiteral("d%1").arg(++w.tokens));
        Node n;
        n.folder = true;
        tree.insert(folder, n);
        folders << folder;
    }
    for (int i = 0; i < files; ++i) {
        const QString folder = pick(rng, 4) == 0 ? QString() : folders.at(pick(rng, folders.size()));
        Node n;
        n.content = w.freshContent();
        n.mtime = ++w.clock;
        n.revision = 1;
        tree.insert(join(folder, QStringLiteral("f%1.txt").arg(++w.tokens)), n);
    }
    for (const QString &folder : qAsConst(folders)) {
        // One folder in four is shared, but none above or below another share, so a path belongs
        // to one share at most. The draw stands first and is thus made for each folder.
        if (pick(rng, 4) == 0 && !std::any_of(w.shares.keyBegin(), w.shares.keyEnd(), [&folder](const QString &s) {
                return atOrBelow(s, folder) || atOrBelow(folder, s);
            }))
            w.shares.insert(folder, folder);
    }
    // Both sides start from the same tree and every entry gets its row, so the World is in step
    // before the changes.
    w.disk = tree;
    w.service = tree;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it->folder)
            w.folders.insert(it.key(), true);
        else
            storeRow(w, it.key(), it.value(), it->revision);
    }
    return w;
}

void perturbDisk(World &w, std::mt19937 &rng, int changes)
{
    perturb(w, w.disk, false, rng, changes);
}

void perturbService(World &w, std::mt19937 &rng, int changes)
{
    perturb(w, w.service, true, rng, changes);
}

QString describe(const Tree &t)
{
    QStringList out;
    for (auto it = t.cbegin(); it != t.cend(); ++it)
        out << (it->folder ? it.key() + QLatin1Char('/') : it.key() + QLatin1Char('=') + it->content);
    return out.join(QLatin1Char(' '));
}

QString describe(const YSync::ReconcileQueues &q)
{
    QStringList out;
    for (const auto &m : q.localMoves)
        out << QStringLiteral("LMOVE %1>%2").arg(relOfLocal(m.from), relOfLocal(m.to));
    for (const auto &m : q.remoteMoves)
        out << QStringLiteral("RMOVE %1>%2").arg(relOfRemote(m.from), relOfRemote(m.to));
    for (const auto &p : q.remoteFolderAdds)
        out << QStringLiteral("RADD %1").arg(relOfRemote(p));
    for (auto it = q.remoteDeletes.cbegin(); it != q.remoteDeletes.cend(); ++it)
        out << QStringLiteral("RDEL %1").arg(relOfRemote(it.key()));
    for (const auto &p : q.localDeletes)
        out << QStringLiteral("LDEL %1").arg(relOfLocal(p));
    for (const auto &p : q.uploads)
        out << QStringLiteral("UP %1").arg(relOfLocal(p));
    for (const auto &c : q.conflicts)
        out << QStringLiteral("CONFLICT %1").arg(relOfRemote(c.remotePath));
    for (const auto &f : q.downloads)
        out << QStringLiteral("DOWN %1").arg(relOfRemote(f.remotePath));
    for (const auto &p : q.localFolderAdds)
        out << QStringLiteral("LADD %1").arg(relOfLocal(p));
    // Sorted by text, so the result does not show the order of the queues and can be compared as a
    // plain string.
    std::sort(out.begin(), out.end());
    return out.join(QStringLiteral(", "));
}

static qint64 stampOf(const QString &content)
{
    // The time follows from the content, so the same text in the disk and database strings gives
    // files in step. The fixed seed 7 makes the hash independent of the per-process one.
    return 1500000000 + qint64(qHash(content, 7) % 100000u);
}

Tree parseTree(const QString &text)
{
    Tree tree;
    for (const QString &entry : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        Node n;
        QString path = entry;
        if (entry.endsWith(QLatin1Char('/'))) {
            n.folder = true;
            path.chop(1);
        } else {
            // Without "=" the index is -1; left(-1) and mid(0) both return the whole entry, so
            // "f.txt" becomes a file whose content is "f.txt".
            const int eq = entry.indexOf(QLatin1Char('='));
            path = entry.left(eq);
            n.content = entry.mid(eq + 1);
            n.mtime = stampOf(n.content);
            n.revision = 1;
        }
        // Folders above an entry need not be written out. One that is listed later simply replaces
        // the node made here.
        ensureParents(tree, path);
        tree.insert(path, n);
    }
    return tree;
}

World worldOf(const QString &disk, const QString &database, const QString &service)
{
    World w;
    w.disk = parseTree(disk);
    w.service = parseTree(service);
    // Written in the same form as the two sides. "f=1" in disk and database but not in service
    // describes a file deleted on the service since the last sync.
    const Tree db = parseTree(database);
    for (auto it = db.cbegin(); it != db.cend(); ++it) {
        if (it->folder)
            w.folders.insert(it.key(), true);
        else
            storeRow(w, it.key(), it.value(), 1);
    }
    return w;
}

Outcome runSeed(quint32 seed, int files, int changes, int maxRounds, const Extras &extras)
{
    // Being set is enough, even to an empty value.
    const bool verbose = qEnvironmentVariableIsSet("RECONCILE_VERBOSE");
    Outcome outcome;
    // Everything random comes from this one generator, so a failing seed can be run again with the
    // same arguments and gives the same World.
    std::mt19937 rng(seed);
    World w = randomWorld(rng, files);
    // The state of the last sync, kept from before the changes to judge later which contents are
    // old.
    const Tree base = w.disk;
    // Between 1 and changes operations are drawn per side, though some may find nothing to act on.
    perturbDisk(w, rng, 1 + pick(rng, changes));
    perturbService(w, rng, 1 + pick(rng, changes));
    // Now and then a file on one side replaced by a folder of its name.
    if (pick(rng, 6) == 0) {
        Tree &side = pick(rng, 2) ? w.disk : w.service;
        const QStringList files = entries(side, false);
        if (!files.isEmpty()) {
            const QString path = files.at(pick(rng, files.size()));
            // The row, if any, still describes a file, so the engine meets a path that changed its
            // kind.
            side.remove(path);
            Node folder;
            folder.folder = true;
            side.insert(path, folder);
        }
    }
    // Now and then a file on one side where the other side made a folder.
    if (pick(rng, 4) == 0) {
        const bool folderOnDisk = pick(rng, 2);
        Tree &folderSide = folderOnDisk ? w.disk : w.service;
        Tree &fileSide = folderOnDisk ? w.service : w.disk;
        const QString name = QStringLiteral("x%1").arg(++w.tokens);
        const QStringList folders = entries(base, true);
        const QString path = join(folders.isEmpty() || pick(rng, 2) ? QString() : folders.at(pick(rng, folders.size())), name);
        // Both sides are tested before either is changed. A folder of the base may be gone or
        // replaced by now; ensureParents brings back a missing one.
        if (canPlace(folderSide, path) && canPlace(fileSide, path)) {
            Node folder;
            folder.folder = true;
            ensureParents(folderSide, path);
            folderSide.insert(path, folder);
            if (pick(rng, 2)) {
                Node inside;
                inside.content = w.freshContent();
                inside.mtime = ++w.clock;
                inside.revision = 1;
                folderSide.insert(path + QStringLiteral("/y.txt"), inside);
            }
            Node file;
            file.content = w.freshContent();
            file.mtime = ++w.clock;
            file.revision = 1;
            ensureParents(fileSide, path);
            fileSide.insert(path, file);
        }
    }
    // Rows the engine left part-way (drawn before what cannot be seen, so
    // that the draws of the changes above stay those of the seed).
    if (extras.rowStates)
        leaveRowsPartWay(w, rng);
    // For the first rounds a folder cannot be listed, or the sync folder
    // reads empty; afterwards all is as it was.
    int hiddenRounds = 0;
    if (extras.unreadable && pick(rng, 2) == 0) {
        QStringList folders = entries(w.disk, true);
        // Puts the sync folder at index 0, which the draws below count on.
        folders.prepend(QStringLiteral(""));
        // The sync folder itself now and then, a folder in it mostly.
        const int count = folders.size() == 1 || pick(rng, 8) == 0 ? 1 : 1 + pick(rng, 2);
        for (int i = 0; i < count; ++i) {
            // The sync folder in one case of eight, else an index from 1 upwards. The same folder
            // may be drawn twice; the set then holds it once.
            const QString u = pick(rng, 8) == 0 || folders.size() == 1 ? folders.first()
                                                                      : folders.at(1 + pick(rng, folders.size() - 1));
            w.unreadable.insert(u);
        }
        hiddenRounds = 1 + pick(rng, 2);
    }
    if (extras.emptiedRoot && pick(rng, 6) == 0) {
        w.rootEmptied = true;
        // Replaces a number drawn for unreadable folders, so both kinds of hiding end in the same
        // round.
        hiddenRounds = 1 + pick(rng, 2);
    }
    // The caller's limit is meant for rounds in which all can be seen, so the hidden ones are
    // added.
    maxRounds += hiddenRounds;
    if (verbose) {
        qInfo().noquote() << "unreadable:" << QStringList(w.unreadable.values()).join(QLatin1Char(','))
                          << (w.rootEmptied ? "root reads empty" : "");
        qInfo().noquote() << "base:   " << describe(base);
        qInfo().noquote() << "disk:   " << describe(w.disk);
        qInfo().noquote() << "service:" << describe(w.service);
    }

    // What must survive: every content one side made since the last sync,
    // and every old content both sides still hold (at any path: a rename
    // keeps it). An old content that one side deleted or replaced may go.
    const auto contents = [](const Tree &t) {
        QSet<QString> c;
        for (const Node &n : t) {
            if (!n.folder)
                c.insert(n.content);
        }
        return c;
    };
    const QSet<QString> before = contents(base), onDisk = contents(w.disk), onService = contents(w.service);
    // With A and B in the base, A and C on disk, and A and B on the service, the union is A, B, C.
    // B is missing on disk and drops out, so A and C must survive.
    QSet<QString> required = onDisk + onService;
    for (const QString &c : before) {
        if (!onDisk.contains(c) || !onService.contains(c))
            required.remove(c);
    }

    for (int round = 1; round <= maxRounds; ++round) {
        // The first round after the hidden ones. Without any, this is round 1 and there is nothing
        // to clear.
        if (round == hiddenRounds + 1) {
            w.unreadable.clear();
            w.rootEmptied = false;
        }
        const bool hidden = round <= hiddenRounds;
        // Holds the same World, so a folder the engine renames during reconcile is already changed
        // when apply runs.
        Environment env(w);
        const YSync::ReconcileQueues q = YSync::reconcile(inputsOf(w), env);
        if (verbose)
            qInfo().noquote() << "round" << round << ":" << describe(q);
        // Checked before apply, so the World in a failure is still the one the faulty queues were
        // made for.
        const QString faults = queueFaults(w, q);
        if (!faults.isEmpty()) {
            outcome.fault = QStringLiteral("round %1: %2").arg(round).arg(faults);
            return outcome;
        }
        // While something is hidden, empty queues prove nothing: the sides may differ in just that
        // part.
        if (q.isEmpty() && hidden)
            continue;
        if (q.isEmpty()) {
            // An engine that stops queuing too early would otherwise pass as finished.
            const QString diff = differences(w);
            if (!diff.isEmpty()) {
                outcome.fault = QStringLiteral("round %1: nothing queued, yet %2").arg(round).arg(diff);
                return outcome;
            }
            outcome.converged = true;
            outcome.rounds = round;
            break;
        }
        outcome.queuedEvents += q.eventCount();
        apply(w, q);
        if (verbose) {
            qInfo().noquote() << "  disk:   " << describe(w.disk);
            qInfo().noquote() << "  service:" << describe(w.service);
            QStringList rows;
            for (auto it = w.rows.cbegin(); it != w.rows.cend(); ++it)
                rows << QStringLiteral("%1(%2,%3)").arg(it.key()).arg(it->state).arg(it->checksum.left(4));
            qInfo().noquote() << "  rows:   " << rows.join(QLatin1Char(' '));
        }
    }
    // Also catches queues that never run dry, such as two entries that undo each other round after
    // round.
    if (!outcome.converged) {
        outcome.fault = QStringLiteral("not in step after %1 rounds: %2").arg(maxRounds).arg(differences(w));
        return outcome;
    }
    // The disk alone will do: a converged World has just been found equal on both sides.
    const QSet<QString> final = contents(w.disk);
    QStringList lost;
    for (const QString &c : required) {
        if (!final.contains(c))
            lost << c;
    }
    // converged stays true here, so a caller has to look at fault as well to know whether the seed
    // passed.
    if (!lost.isEmpty()) {
        std::sort(lost.begin(), lost.end());
        outcome.fault = QStringLiteral("lost: %1").arg(lost.join(QStringLiteral(", ")));
    }
    return outcome;
}

} // namespace recmodel
