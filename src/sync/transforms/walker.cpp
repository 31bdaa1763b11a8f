#include "walker.h"

#include "filesystem.h"
#include "folderlisting.h"
#include "logging.h"

#include <QFile>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

namespace transforms {
namespace filesystem {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("WALK");
    return l;
}

QString joined(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The threads that read folders ahead of the walk: a pool of the walker's
// own, so that long jobs on the shared pool (copies) never hold them up.
struct ReadAheadPool : QThreadPool
{
    ReadAheadPool() { setMaxThreadCount(qBound(1, QThread::idealThreadCount() - 1, 3)); }
};
Q_GLOBAL_STATIC(ReadAheadPool, readAheadPool)

// The next folders to be walked (the top of the stack) are read on the pool
// while the walk goes through the one at hand, at most ReadAheadWindow of
// them; at most ReadAheadHeld listings are read and not yet walked (those
// the walk went past when it went down into a folder), so that a wide tree
// holds few in memory.
constexpr int ReadAheadWindow = 8;
constexpr int ReadAheadHeld = 32;

struct PendingFolder
{
    QString path;
    QFuture<::FileSystem::FolderListing> listing; // started when it has been read ahead
    bool readAhead = false;
};

// The longest path the system takes, in bytes.
constexpr int MaxPathBytes = 4096;
constexpr int MaxReportedLeftOut = 10000;

// Why an entry cannot be synced at all; empty when it can.
QString leftOutReason(const QString &folder, const yfs::DirEntry &entry)
{
    if (QFile::encodeName(entry.name) != entry.rawName)
        return QStringLiteral("its name is not valid UTF-8");
    const int bytes = QFile::encodeName(folder).size() + 1 + entry.rawName.size();
    if (bytes >= MaxPathBytes)
        return QStringLiteral("its path is longer than the system allows (%1 bytes)").arg(bytes);
    return QString();
}

// Each entry left out is named once at WARN (its name escaped), and again
// at DEBUG on every later walk.
void reportLeftOut(const QString &folder, const yfs::DirEntry &entry, const QString &reason)
{
    static QMutex mutex;
    static QSet<QByteArray> reported;
    const QByteArray raw = QFile::encodeName(folder) + '/' + entry.rawName;
    bool first = false;
    {
        QMutexLocker lock(&mutex);
        if (!reported.contains(raw) && reported.size() < MaxReportedLeftOut) {
            reported.insert(raw);
            first = true;
        }
    }
    if (first)
        YLOG_WARN(logger(), "Not synced: %1: %2", Log::escaped(raw), reason);
    else
        YLOG_DEBUG(logger(), "Not synced: %1: %2", Log::escaped(raw), reason);
}

} // namespace

walker::walker(const QString &root)
    : m_root(root)
    , m_index(index::instance())
    , m_progress([](QString, QString, QString) {})
{
}

void walker::setProgress(progress_func progress)
{
    m_progress = progress ? std::move(progress) : [](QString, QString, QString) {};
}

std::vector<transform_ptr> walker::walk(const std::function<void(const QFileInfo &)> &visitor)
{
    return walkEntries([&visitor](const QString &path, const yfs::FileStat &) {
        if (visitor)
            visitor(QFileInfo(path));
    });
}

std::vector<transform_ptr> walker::walkEntries(const entry_visitor &visitor)
{
    std::vector<transform_ptr> failed;
    m_unseen.clear();
    // Every folder is read on the walk's way, after the folder that holds it;
    // only its reading may happen on another thread, a little ahead of the
    // walk, while the entries are taken in (repaired, visited) here, in
    // the walk's own order.
    const std::shared_ptr<yfs::FileSystem> fs = ::FileSystem::Backend();
    std::vector<PendingFolder> stack{{m_root, {}, false}};
    // The root may be a link the user made to the real folder: the root is
    // listed where it leads (a listing follows no link); every path below it
    // keeps the root's own spelling, and links inside stay as they are.
    const QFileInfo rootInfo(m_root);
    const QString listedRoot = rootInfo.isSymLink() ? rootInfo.canonicalFilePath() : m_root;
    int held = 0;
    const auto readNextAhead = [&] {
        const int from = qMax(0, int(stack.size()) - ReadAheadWindow);
        for (int i = int(stack.size()) - 1; i >= from && held < ReadAheadHeld; --i) {
            PendingFolder &next = stack[size_t(i)];
            if (next.readAhead)
                continue;
            next.listing = QtConcurrent::run(readAheadPool(), [path = next.path] { return ::FileSystem::ListFolder(path); });
            next.readAhead = true;
            ++held;
        }
    };
    const QString nope = QStringLiteral("nope");
    while (!stack.empty()) {
        PendingFolder pending = std::move(stack.back());
        stack.pop_back();
        const QString &folder = pending.path;
        m_progress(QStringLiteral("Walk dir"), folder, nope);
        // Folders and files, hidden ones too; no links, devices or sockets.
        ::FileSystem::FolderListing listing;
        if (pending.readAhead) {
            listing = pending.listing.result();
            --held;
        } else {
            listing = ::FileSystem::ListFolder(folder == m_root && !listedRoot.isEmpty() ? listedRoot : folder);
        }
        readNextAhead();
        // A folder not read whole is unseen: it and everything below it take
        // no part in what the walk stands for. So is one gone since its
        // parent was listed: moved, most likely, and where to is not known
        // to this walk.
        if (!listing.complete()) {
            YLOG_DEBUG(logger(), "Cannot list %1: %2", Log::escaped(folder), listing.error.message());
            m_unseen.push_back({folder, listing.error});
            continue;
        }
        const std::vector<yfs::DirEntry> &entries = listing.entries;
        for (const yfs::DirEntry &entry : entries) {
            const QString path = joined(folder, entry.name);
            if (::FileSystem::EntryPresence(entry) == ::FileSystem::Presence::Unknown) {
                YLOG_DEBUG(logger(), "Cannot read the details of %1: %2", Log::escaped(path),
                           entry.statError.message());
                m_unseen.push_back({path, entry.statError});
                continue;
            }
            if (!entry.stat.exists || entry.stat.isLink || !(entry.stat.isDir || entry.stat.isFile))
                continue;
            if (const QString reason = leftOutReason(folder, entry); !reason.isEmpty()) {
                reportLeftOut(folder, entry, reason);
                continue;
            }
            m_progress(QStringLiteral("List"), path, nope);
            const transform_ptr t = detect(path);
            if (t->action() == NoAction) {
                if (entry.stat.isDir)
                    stack.push_back({path, {}, false});
                if (visitor)
                    visitor(path, entry.stat);
                continue;
            }
            // A name may break more than one rule: each repair is followed by
            // the next detection on the repaired path (one per rule at most).
            transform_ptr current = t;
            QString repaired;
            bool ok = true;
            for (int rule = 0; ok && current->action() != NoAction && rule < 4; ++rule) {
                m_progress(current->source(), current->target(), current->describe());
                const transform_error_ptr result = apply(current);
                if (result->code != transform_error::Success) {
                    YLOG_DEBUG(logger(), "Repair failed, left for later: %1", Log::escaped(current->describe()));
                    m_index->check(current);
                    failed.push_back(current);
                    ok = false;
                    break;
                }
                // Go on under the name the repair really produced (a conflict
                // name where the repaired one was taken).
                repaired = result->path.isEmpty() ? current->target() : result->path;
                current = detect(repaired);
            }
            if (!ok)
                continue;
            if (entry.stat.isDir)
                stack.push_back({repaired, {}, false});
            if (visitor)
                visitor(repaired, fs->stat(repaired));
        }
        readNextAhead();
    }
    return failed;
}

} // namespace filesystem
} // namespace transforms
