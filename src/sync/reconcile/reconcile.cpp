#include "reconcile.h"

#include "logging.h"

#include <algorithm>
#include <functional>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YCONF");
    return l;
}

template <typename T>
struct Pairing
{
    QList<QPair<T, T>> pairs;
    QList<T> first;
    QList<T> second;
};

// Pairs entries of two one-sided lists that are the same entry under another
// letter case. A pair is taken only when neither name exists as it stands on
// the other side (inFirstSide and inSecondSide look a path up among every
// path of each side), and the new name is not taken in the third view either
// (newNameFree): on Linux "A" and "a" can both exist, and then they are two
// entries.
using PathTest = std::function<bool(const QString &)>;

template <typename T>
Pairing<T> pairByCase(const QList<T> &first, const QList<T> &second, const PathTest &inFirstSide,
                      const PathTest &inSecondSide, const std::function<QString(const T &)> &pathOf,
                      const std::function<bool(const T &, const T &)> &sameContent,
                      const std::function<bool(const T &)> &newNameFree)
{
    Pairing<T> result;
    result.second = second;
    // Candidates by their folded path, so that the pairing stays linear in
    // the number of one-sided entries.
    QHash<QString, QList<int>> byFolded;
    for (int i = 0; i < second.size(); ++i)
        byFolded[pathOf(second.at(i)).toCaseFolded()].append(i);
    QVector<bool> taken(second.size(), false);
    for (const T &entry : first) {
        const QString path = pathOf(entry);
        int match = -1;
        const auto candidates = byFolded.constFind(path.toCaseFolded());
        if (candidates != byFolded.cend()) {
            for (int i : candidates.value()) {
                if (taken.at(i))
                    continue;
                const QString other = pathOf(second.at(i));
                if (other != path && other.compare(path, Qt::CaseInsensitive) == 0 && sameContent(entry, second.at(i))
                    && !inFirstSide(other)) {
                    match = i;
                    break;
                }
            }
            // The names are looked up in the other views only for a real
            // candidate: a file changed in place has its own name on both lists.
            if (match >= 0 && (inSecondSide(path) || !newNameFree(entry)))
                match = -1;
        }
        if (match < 0) {
            result.first.append(entry);
        } else {
            taken[match] = true;
            result.pairs.append(qMakePair(entry, second.at(match)));
        }
    }
    result.second.clear();
    for (int i = 0; i < second.size(); ++i) {
        if (!taken.at(i))
            result.second.append(second.at(i));
    }
    return result;
}

Pairing<QString> pairFolders(const QSet<QString> &firstOnly, const QSet<QString> &secondOnly,
                             const QSet<QString> &firstSide, const QSet<QString> &secondSide,
                             const PathTest &newNameFree)
{
    QStringList first = firstOnly.values();
    QStringList second = secondOnly.values();
    // Shortest first, so that a folder pairs before what lies below it.
    const auto shorter = [](const QString &a, const QString &b) { return a.size() < b.size() || (a.size() == b.size() && a < b); };
    std::sort(first.begin(), first.end(), shorter);
    std::sort(second.begin(), second.end(), shorter);
    return pairByCase<QString>(
        first, second, [&firstSide](const QString &p) { return firstSide.contains(p); },
        [&secondSide](const QString &p) { return secondSide.contains(p); }, [](const QString &p) { return p; },
        [](const QString &, const QString &) { return true; }, newNameFree);
}

// The paths of a fingerprint set, indexed on the first look-up only: most
// reconciliations never pair anything and so never need them.
template <typename T>
class LazyPaths
{
public:
    LazyPaths(const QSet<T> &set, std::function<QString(const T &)> pathOf) : m_set(set), m_pathOf(std::move(pathOf)) {}

    bool contains(const QString &path) const
    {
        if (!m_built) {
            m_built = true;
            m_paths.reserve(m_set.size());
            for (const T &entry : m_set)
                m_paths.insert(m_pathOf(entry));
        }
        return m_paths.contains(path);
    }

private:
    const QSet<T> &m_set;
    std::function<QString(const T &)> m_pathOf;
    mutable QSet<QString> m_paths;
    mutable bool m_built = false;
};

// The entries of a set that another set lacks.
template <typename T>
QList<T> without(const QSet<T> &set, const QSet<T> &other)
{
    QList<T> out;
    for (const T &entry : set) {
        if (!other.contains(entry))
            out.append(entry);
    }
    return out;
}

// The two sets hold the same entries: as many, and each of the one in the
// other. One look-up per entry, where QSet's own comparison walks the
// entries of each key on both sides.
template <typename T>
bool sameSet(const QSet<T> &a, const QSet<T> &b)
{
    if (a.size() != b.size())
        return false;
    for (const T &entry : a) {
        if (!b.contains(entry))
            return false;
    }
    return true;
}

// The path or a folder above it is one of the paths (all in one form, the
// local or the remote one).
bool atOrBelowAny(const QSet<QString> &paths, const QString &path)
{
    if (paths.contains(path))
        return true;
    for (int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0; slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        if (paths.contains(path.left(slash)))
            return true;
    }
    return false;
}

template <typename Set, typename Test>
int dropWhere(Set &set, Test test)
{
    int dropped = 0;
    for (auto it = set.begin(); it != set.end();) {
        if (test(*it)) {
            it = set.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

// What the walk could not see takes no part on any side: absent from the
// disk's view it would read as deleted by the user, and the service's
// changes there could not be weighed against the disk's.
ReconcileInputs withoutUnseen(const ReconcileInputs &given, const ReconcileEnvironment &env)
{
    ReconcileInputs in = given;
    QSet<QString> remote;
    for (const QString &local : given.unseenLocal) {
        const QString r = env.toRemotePath(local);
        if (!r.isEmpty())
            remote.insert(r);
    }
    const QSet<QString> &local = given.unseenLocal;
    const auto unseenLocal = [&local](const QString &p) { return atOrBelowAny(local, p); };
    // A remote path is looked up in both forms: the mapping between them
    // is more than a change of prefix (names the client repairs).
    const auto unseenRemote = [&](const QString &p) {
        if (atOrBelowAny(remote, p))
            return true;
        const QString mapped = env.toLocalPath(p);
        return !mapped.isEmpty() && atOrBelowAny(local, mapped);
    };
    int dropped = 0;
    dropped += dropWhere(in.localFolders, unseenLocal);
    dropped += dropWhere(in.databaseFolders, unseenLocal);
    dropped += dropWhere(in.databaseRemoteFolders, unseenRemote);
    dropped += dropWhere(in.remoteFolders, unseenRemote);
    const auto file = [&](const FileFingerprint &f) { return unseenLocal(f.localPath()); };
    const auto remoteFile = [&](const RemoteFingerprint &r) {
        return atOrBelowAny(remote, r.remotePath()) || unseenLocal(r.localPath());
    };
    dropped += dropWhere(in.databaseFiles, file);
    dropped += dropWhere(in.filesystemFiles, file);
    dropped += dropWhere(in.remoteDatabase, remoteFile);
    dropped += dropWhere(in.remoteListing, remoteFile);
    dropped += dropWhere(in.movingRows, [&](const YSyncFile &row) {
        return unseenLocal(row.localPath()) || (!row.newPath().isEmpty() && unseenLocal(row.newPath()));
    });
    YLOG_INFO(logger(), "%1 paths could not be seen on disk; %2 entries below them take no part this time",
              given.unseenLocal.size(), dropped);
    return in;
}

ReconcileQueues compare(const ReconcileInputs &in, ReconcileEnvironment &env);

} // namespace

ReconcileQueues reconcile(const ReconcileInputs &in, ReconcileEnvironment &env)
{
    if (!in.unseenLocal.isEmpty())
        return compare(withoutUnseen(in, env), env);
    return compare(in, env);
}

namespace {

ReconcileQueues compare(const ReconcileInputs &in, ReconcileEnvironment &env)
{
    ReconcileQueues queues;
    ReconcileRules rules(queues, env, in);

    // 1, 2: what differs, and the sizes of the sides.
    const bool localFilesDiffer = !sameSet(in.databaseFiles, in.filesystemFiles);
    const bool remoteFilesDiffer = !sameSet(in.remoteDatabase, in.remoteListing);
    YLOG_INFO(logger(), "Folders F:%1 D:%2 R:%3", in.localFolders.size(), in.databaseFolders.size(),
              in.remoteFolders.size());
    YLOG_INFO(logger(), "Files F:%1 D:%2 R:%3", in.filesystemFiles.size(), in.databaseFiles.size(),
              in.remoteListing.size());

    // 3: folders new on disk get their rows; the loaded database folders
    // stay as they are, so that these still count as new below.
    const QSet<QString> localOnlyFolders = QSet<QString>(in.localFolders).subtract(in.databaseFolders);
    {
        QStringList added = localOnlyFolders.values();
        std::sort(added.begin(), added.end());
        for (const QString &folder : qAsConst(added))
            env.createFolder(folder);
        YLOG_TRACE(logger(), "Added folders to db");
    }

    // 4: local folders.
    const bool localFoldersDiffer = in.localFolders != in.databaseFolders;
    if (localFoldersDiffer) {
        const QSet<QString> databaseOnly = QSet<QString>(in.databaseFolders).subtract(in.localFolders);
        const auto paired = pairFolders(localOnlyFolders, databaseOnly, in.localFolders, in.databaseFolders,
                                        [&](const QString &folder) {
                                            return !in.remoteFolders.contains(env.toRemotePath(folder));
                                        });
        const QSet<QString> databaseLeft(paired.second.cbegin(), paired.second.cend());
        for (const QString &folder : paired.first) {
            const QPair<bool, QString> share = env.blockedByMove(folder);
            if (share.first && share.second == folder)
                continue;
            // A move onto a folder the service already has would upload over
            // what the service holds there: then the folder is a new one.
            if (share.first && databaseLeft.contains(share.second)
                && !in.remoteFolders.contains(env.toRemotePath(folder))) {
                YLOG_DEBUG(logger(), "detected shared folder move: %1 => %2", share.second, folder);
                rules.addLocalMove(share.second, folder, true);
                continue;
            }
            if (share.first && databaseLeft.contains(share.second)) {
                YLOG_DEBUG(logger(), "Shared folder %1 moved onto %2, which the service has already", share.second,
                           folder);
            } else if (share.first) {
                // A copy of a shared folder that still exists: a new folder
                // of the user's, and its copied dotfile is no share's.
                YLOG_DEBUG(logger(), "Copied shared folder %1 of %2 is a new folder", folder, share.second);
                queues.copiedDotfiles.append(env.dotfilePath(folder));
            }
            rules.addLocalFolder(folder);
        }
        for (const QString &folder : paired.second) {
            YLOG_TRACE(logger(), "Add delete %1", folder);
            rules.addLocalDelete(folder, true);
        }
        for (const auto &pair : paired.pairs)
            rules.addLocalMove(pair.second, pair.first, true);
        YLOG_TRACE(logger(), "local folder set resolved");
    }

    // 5: remote folders.
    const bool remoteFoldersDiffer = in.databaseRemoteFolders != in.remoteFolders;
    if (remoteFoldersDiffer) {
        const QSet<QString> remoteOnly = QSet<QString>(in.remoteFolders).subtract(in.databaseRemoteFolders);
        const QSet<QString> databaseOnly = QSet<QString>(in.databaseRemoteFolders).subtract(in.remoteFolders);
        const auto paired = pairFolders(remoteOnly, databaseOnly, in.remoteFolders, in.databaseRemoteFolders,
                                        [&](const QString &folder) {
                                            return !in.localFolders.contains(env.toLocalPath(folder));
                                        });
        for (const QString &folder : paired.second)
            rules.addRemoteDelete(folder, true);
        for (const auto &pair : paired.pairs)
            rules.addRemoteMove(pair.second, pair.first);
        for (const QString &folder : paired.first)
            rules.addRemoteFolder(folder);
        YLOG_TRACE(logger(), "remote folder set resolved");
    }

    // 6
    YLOG_TRACE(logger(),
               (localFoldersDiffer || remoteFoldersDiffer)
                   ? "Folders are not in sync : Remote(%1) Filesystem(%2) Database(%3)"
                   : "Folders are in sync : Remote(%1) Filesystem(%2) Database(%3)",
               in.remoteFolders.size(), in.localFolders.size(), in.databaseFolders.size());

    // 7: a changed local file is in conflict only where the service changed
    // (or added) that same file since the last sync; a file only one side
    // changed simply goes to the other.
    QSet<QString> serverPaths;
    if (remoteFilesDiffer) {
        for (const RemoteFingerprint &r : in.remoteListing) {
            if (!in.remoteDatabase.contains(r))
                serverPaths.insert(r.remotePath());
        }
    }

    // The names each file view holds, for the pairings' test of a new name.
    const std::function<QString(const FileFingerprint &)> localPathOf = [](const FileFingerprint &f) {
        return f.localPath();
    };
    const std::function<QString(const RemoteFingerprint &)> remotePathOf = [](const RemoteFingerprint &r) {
        return r.remotePath();
    };
    const LazyPaths<FileFingerprint> diskPaths(in.filesystemFiles, localPathOf);
    const LazyPaths<FileFingerprint> databasePaths(in.databaseFiles, localPathOf);
    const LazyPaths<RemoteFingerprint> listedPaths(in.remoteListing, remotePathOf);
    const LazyPaths<RemoteFingerprint> recordedPaths(in.remoteDatabase, remotePathOf);
    const LazyPaths<RemoteFingerprint> listedLocalPaths(in.remoteListing, [](const RemoteFingerprint &r) {
        return r.localPath();
    });

    // 8: local files.
    if (localFilesDiffer) {
        YLOG_TRACE(logger(), "Local file diff : Database(%1) Filesystem(%2)", in.databaseFiles.size(),
                   in.filesystemFiles.size());
        QList<FileFingerprint> first = without(in.filesystemFiles, in.databaseFiles);
        QList<FileFingerprint> second = without(in.databaseFiles, in.filesystemFiles);
        const auto byPath = [](const FileFingerprint &a, const FileFingerprint &b) { return a.localPath() < b.localPath(); };
        std::sort(first.begin(), first.end(), byPath);
        std::sort(second.begin(), second.end(), byPath);
        const auto paired = pairByCase<FileFingerprint>(
            first, second, [&diskPaths](const QString &p) { return diskPaths.contains(p); },
            [&databasePaths](const QString &p) { return databasePaths.contains(p); },
            localPathOf,
            [](const FileFingerprint &a, const FileFingerprint &b) {
                return a.size() == b.size() && a.modified() == b.modified();
            },
            [&listedLocalPaths](const FileFingerprint &f) { return !listedLocalPaths.contains(f.localPath()); });
        for (const FileFingerprint &f : paired.second) {
            YLOG_TRACE(logger(), "Add delete file %1", f.localPath());
            rules.addLocalDelete(f.localPath(), false);
        }
        for (const FileFingerprint &f : paired.first)
            rules.resolveChangedFile(serverPaths, f.localPath());
        for (const auto &pair : paired.pairs)
            rules.addLocalMove(pair.second.localPath(), pair.first.localPath(), false);
        YLOG_TRACE(logger(), "local files resolved");
    }

    // 9: remote files.
    if (remoteFilesDiffer) {
        YLOG_TRACE(logger(), "Remote file diff : Database(%1) Remote(%2)", in.remoteDatabase.size(),
                   in.remoteListing.size());
        QList<RemoteFingerprint> first = without(in.remoteListing, in.remoteDatabase);
        QList<RemoteFingerprint> second = without(in.remoteDatabase, in.remoteListing);
        const auto byPath = [](const RemoteFingerprint &a, const RemoteFingerprint &b) { return a.remotePath() < b.remotePath(); };
        std::sort(first.begin(), first.end(), byPath);
        std::sort(second.begin(), second.end(), byPath);
        const auto paired = pairByCase<RemoteFingerprint>(
            first, second, [&listedPaths](const QString &p) { return listedPaths.contains(p); },
            [&recordedPaths](const QString &p) { return recordedPaths.contains(p); },
            remotePathOf,
            [](const RemoteFingerprint &a, const RemoteFingerprint &b) {
                return a.size() == b.size() && a.checksum() == b.checksum();
            },
            [&diskPaths](const RemoteFingerprint &r) { return !diskPaths.contains(r.localPath()); });
        for (const RemoteFingerprint &r : paired.second)
            rules.addRemoteDelete(r.remotePath(), false);
        for (const RemoteFingerprint &r : paired.first)
            rules.addRemoteFile(r);
        for (const auto &pair : paired.pairs)
            rules.addRemoteMove(pair.second.remotePath(), pair.first.remotePath());
        YLOG_TRACE(logger(), "remote files resolved");
    }

    // 10: renames the engine began: a move, not a download of the old name
    // and an upload of the new one. A rename whose source the service no
    // longer has and that disk no longer has either is over: its row goes,
    // and the renamed file is a new file (queued above).
    for (const YSyncFile &row : in.movingRows) {
        if (!listedPaths.contains(row.remotePath()) && !env.exists(row.localPath())) {
            YLOG_TRACE(logger(), "Unfinished rename of %1 to %2 is gone from the service", row.localPath(),
                       row.newPath());
            env.deleteFileRow(row);
            continue;
        }
        if (queues.uploadContainsPath(row.newPath()) && queues.downloadContainsPath(row.localPath())) {
            if (rules.takeDownload(row.localPath()) && rules.cancelUpload(row.newPath()))
                rules.addLocalMove(row.localPath(), row.newPath(), false);
        }
    }

    // 11: the listing's files counted by their local paths.
    YLOG_TRACE(logger(),
               (localFilesDiffer || remoteFilesDiffer) ? "Files are not in sync : Remote(%1) Filesystem(%2) Database(%3)"
                                                      : "Files are in sync : Remote(%1) Filesystem(%2) Database(%3)",
               in.remoteListing.size(), in.filesystemFiles.size(), in.databaseFiles.size());

    // 12: folders new on both sides already exist on both.
    for (auto it = queues.localFolderAdds.begin(); it != queues.localFolderAdds.end();) {
        const QString remote = env.toRemotePath(*it);
        if (!remote.isEmpty() && queues.remoteFolderAdds.remove(remote)) {
            it = queues.localFolderAdds.erase(it);
            continue;
        }
        ++it;
    }
    return queues;
}

} // namespace

} // namespace YSync
