// What the sync engine's tests against the emulator share: the emulator the
// test program runs, a fresh sync folder as the sync set-up leaves it, the
// service's view of a path, and the program's main.
#pragma once

#include "emulatorwiring.h"

#include "clock.h"
#include "emulator.h"
#include "folderentry.h"
#include "fsevents.h"
#include "foldercache.h"
#include "ignorelist.h"
#include "sharedfoldermanager.h"
#include "store.h"
#include "syncdata.h"
#include "trash.h"
#include "ynote.h"
#include "ysynccontext.h"
#include "ysynceventqueue.h"
#include "ysyncmanager.h"
#include "ysyncdatabase.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace syncfixture {

inline const QString RemoteRoot = QStringLiteral("/alice/Yelvo/Sync");

// The emulator of the running test program (set by runAgainstEmulator).
inline yemu::Emulator *g_emulator = nullptr;

inline QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Bytes of a size that differ by seed.
inline QByteArray content(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 16);
    }
    return b;
}

// The MD5 of what the service holds at a path below the sync area; empty when nothing.
inline QString serviceMd5(const QString &relative)
{
    QString out;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto node = store.node(RemoteRoot + QLatin1Char('/') + relative);
        if (node && !node->deleted && node->current())
            out = node->current()->md5;
    });
    return out;
}

// The MD5 of every revision the service has held at a path of the sync folder.
inline QStringList serviceRevisionMd5s(const QString &relative)
{
    QStringList held;
    g_emulator->withStore([&](yemu::Store &store) {
        if (const auto node = store.node(RemoteRoot + QLatin1Char('/') + relative))
            for (const yemu::Revision &r : node->revisions)
                held << r.md5;
    });
    return held;
}

// Whether the service holds a live folder at a path below the sync area.
inline bool serviceHasFolder(const QString &relative)
{
    bool out = false;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto node = store.node(RemoteRoot + QLatin1Char('/') + relative);
        out = node && !node->deleted && node->kind == yemu::NodeKind::Folder;
    });
    return out;
}

// Whether the service ever saw a change or a request naming the text.
inline bool serviceSawName(const QString &name)
{
    for (const auto &change : g_emulator->changes()) {
        if (change.path.contains(name) || change.target.contains(name))
            return true;
    }
    for (const auto &request : g_emulator->requests()) {
        if (request.path.contains(name) || request.query.contains(name))
            return true;
    }
    return false;
}

// Relative path -> MD5 of every file below a local folder ("/" ends a
// folder's path); the folder icon record of the sync root aside.
inline QMap<QString, QString> localTree(const QString &root)
{
    QMap<QString, QString> out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size() + 1);
        if (relative == QLatin1String("desktop.ini"))
            continue;
        if (it.fileInfo().isDir()) {
            out.insert(relative + QLatin1Char('/'), QString());
            continue;
        }
        QFile file(path);
        out.insert(relative, file.open(QIODevice::ReadOnly) ? md5(file.readAll()) : QString());
    }
    return out;
}

// The same for the service's sync area.
inline QMap<QString, QString> serviceTree()
{
    QMap<QString, QString> out;
    g_emulator->withStore([&](yemu::Store &store) {
        for (const yemu::Node &n : store.descendants(RemoteRoot)) {
            if (n.deleted)
                continue;
            const QString relative = n.path.mid(RemoteRoot.size() + 1);
            if (n.kind == yemu::NodeKind::Folder)
                out.insert(relative + QLatin1Char('/'), QString());
            else if (n.current())
                out.insert(relative, n.current()->md5);
        }
    });
    return out;
}

// A tree as lines, so that a failed comparison names the first difference.
inline QStringList treeLines(const QMap<QString, QString> &tree)
{
    QStringList out;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        out << it.key() + QLatin1Char(' ') + it.value();
    return out;
}

// Changes the account as its second device ("put", "mkdir", "rm", "mv").
inline bool asDevice(const QString &op, const QString &path, const QByteArray &content = QByteArray(),
                     const QString &target = QString())
{
    yemu::DeviceChange c;
    c.user = QStringLiteral("alice");
    c.device = QStringLiteral("Phone");
    c.op = op;
    c.path = path;
    c.target = target;
    c.content = content;
    QString why;
    if (!g_emulator->changeAsDevice(c, &why)) {
        qWarning("changeAsDevice %s %s: %s", qPrintable(op), qPrintable(path), qPrintable(why));
        return false;
    }
    return true;
}

// Empties the account's sync area, so that a test's first reconciliation
// finds nothing left by an earlier test.
inline bool clearSyncArea()
{
    QStringList names;
    g_emulator->withStore([&](yemu::Store &store) {
        for (const yemu::Node &n : store.children(RemoteRoot, false)) {
            if (!n.deleted)
                names << n.path.mid(n.path.lastIndexOf(QLatin1Char('/')) + 1);
        }
    });
    for (const QString &name : qAsConst(names)) {
        if (!asDevice(QStringLiteral("rm"), name))
            return false;
    }
    return true;
}

// A fresh sync folder set up the way the sync set-up leaves it: the folder,
// the application-data folder and a database holding the root's row. The
// temporary folder's template chooses its volume (the Trash's tests want
// the home folder's).
struct SyncFolder
{
    QTemporaryDir dir;
    QString root;
    std::shared_ptr<YSync::syncdata> settings;

    SyncFolder() = default;
    explicit SyncFolder(const QString &templatePath) : dir(templatePath) {}

    // linked: the sync root is a symbolic link to the real folder.
    bool make(bool withRoot = true, bool linked = false)
    {
        root = dir.filePath(QStringLiteral("Yelvocloud"));
        const QString appdata = dir.filePath(QStringLiteral("appdata"));
        if (linked) {
            if (!QDir().mkpath(dir.filePath(QStringLiteral("real")))
                || !QFile::link(dir.filePath(QStringLiteral("real")), root))
                return false;
        }
        if (!QDir().mkpath(root) || !QDir().mkpath(appdata))
            return false;
        settings = std::make_shared<YSync::syncdata>(RemoteRoot, root, QStringLiteral("alice"), appdata,
                                                     appdata + QStringLiteral("/sync.db"));
        if (!withRoot)
            return true;
        auto db = std::make_shared<YDao::YSyncDatabase>(settings->databasepath, settings);
        if (!db->isValid())
            return false;
        YSync::YSyncFolderCache cache(settings, db, std::make_shared<YSync::YIgnoreList>());
        const bool ok = cache.initRoot(YSync::FolderEntry(QFileInfo(root), settings, RemoteRoot));
        db->close();
        // The set-up leaves the sync-state file in the folder as well.
        return ok && settings->save(settings->stateFilePath());
    }

    QString path(const QString &relative) const { return root + QLatin1Char('/') + relative; }
};

// Runs a test program's tests against an in-process emulator with the account
// "alice", the client wired to it and the push client started; reconnects and
// the restart pause pass twenty times as fast. YELVO_TEST_LOG=1 writes every
// logger's lines, trace included, to the console.
inline int runAgainstEmulator(const QString &pushClientName, const std::function<int()> &runTests)
{
    if (qEnvironmentVariableIsSet("YELVO_TEST_LOG")) {
        log4cxx::BasicConfigurator::configure();
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getTrace());
    }
    yclock::ScopedClock clock(20.0);
    return runWiredToEmulator(g_emulator, [&] {
        YNote::init(pushClientName, g_emulator->pushUrl(false).toString(), true);
        const int status = runTests();
        YNote::shutdown();
        return status;
    });
}

// Every trashed copy of a file name, by content, also inside trashed folders.
inline QList<QByteArray> trashedContents(const QString &name)
{
    QList<QByteArray> out;
    QDirIterator it(platform::homeTrashPath() + QStringLiteral("/files"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (QFileInfo(file).fileName().startsWith(name) && file.open(QIODevice::ReadOnly))
            out << file.readAll();
    }
    return out;
}

// Waits until the manager's serial queue has nothing running or waiting.
inline bool waitQueueIdle(YSync::YSyncManager *manager, int ms = 60000)
{
    return QTest::qWaitFor(
        [manager] { return manager->queue() && !manager->queue()->isProcessing() && !manager->queue()->hasWaitingEvents(); },
        ms);
}

// Waits, without guessing at times, until a running sync has nothing left to
// do: its queue is idle and no restart is due, the shared folders hold no
// event back, every change of the sync folder the kernel had queued has
// reached the local intake and been handed on, no request reached the
// service while that was checked, and
// every push of the account's changes has reached the client. Made before the
// changes it is to wait for: it follows the pushes from then on.
class SyncQuiet
{
public:
    SyncQuiet() : m_push(YNote::instance())
    {
        m_pushBase = g_emulator->push()->lastEvent(QStringLiteral("alice"));
        if (m_push)
            m_push->add_event_listener([this](std::shared_ptr<YNote::YNotification> note) { m_seen = note->uuid(); });
    }
    // The listener, which names this object, lives as long as this object's
    // own handle on the push client.
    SyncQuiet(const SyncQuiet &) = delete;
    SyncQuiet &operator=(const SyncQuiet &) = delete;

    // Every push of the account's changes made since has reached the client
    // (while no sync runs, say).
    bool pushesIn(int ms = 60000)
    {
        return QTest::qWaitFor([this] { return pushesArrived(); }, ms);
    }

    bool wait(YSync::YSyncManager *manager, int ms = 120000)
    {
        const QDeadlineTimer deadline(ms);
        auto quiet = [&] {
            const auto intake = manager->localIntake();
            const auto context = manager->context();
            const auto shares = context ? context->sharedFolderManager() : nullptr;
            return manager->queue() && !manager->queue()->isProcessing() && !manager->queue()->hasWaitingEvents()
                   && !manager->restartPending() && intake && !intake->isHolding() && (!shares || shares->queuedEvents() == 0)
                   && pushesArrived();
        };
        while (QTest::qWaitFor(quiet, int(std::max<qint64>(1, deadline.remainingTime())))) {
            // The changes the engine's own work made may still be on their
            // way from the kernel: once they are in, quiet must still hold,
            // and no request may have reached the service meanwhile.
            const int requests = g_emulator->requests().size();
            if (!fence(manager->localIntake()->watcher(), deadline))
                return false;
            QCoreApplication::processEvents();
            if (quiet() && g_emulator->requests().size() == requests)
                return true;
        }
        qWarning("the sync did not come to rest: queue %s, intake %s, pushes %s",
                 manager->queue() && (manager->queue()->isProcessing() || manager->queue()->hasWaitingEvents()) ? "busy" : "idle",
                 manager->localIntake() && manager->localIntake()->isHolding() ? "holding" : "empty",
                 pushesArrived() ? "in" : "missing");
        return false;
    }

private:
    bool pushesArrived() const
    {
        const QUuid last = g_emulator->push()->lastEvent(QStringLiteral("alice"));
        return last == m_pushBase || last == m_seen;
    }

    // The watcher drains its roots in turn on its own thread. A marker file
    // written in a root of its own, seen, then a second one written and
    // seen: the second is read in a later turn than the first, which comes
    // after a full read of the sync folder's queue, so everything that queue
    // held before the call has been delivered.
    bool fence(FilesystemWatcher *watcher, const QDeadlineTimer &deadline)
    {
        if (!watcher || !m_fenceDir.isValid())
            return false;
        const FilesystemWatcher::WatchResult result = watcher->watch(m_fenceDir.path(), 1);
        if (result.error.isError() || !result.watch)
            return false;
        QSet<QString> seen;
        QObject context;
        QObject::connect(result.watch, &Watch::changed, &context,
                         [&seen](const Event &e) { seen.insert(QFileInfo(e.path).fileName()); });
        bool ok = true;
        for (int i = 0; i < 2 && ok; ++i) {
            const QString name = QStringLiteral("fence-%1").arg(++m_fences);
            QFile marker(m_fenceDir.filePath(name));
            ok = marker.open(QIODevice::WriteOnly) && marker.write("x", 1) == 1;
            marker.close();
            ok = ok && QTest::qWaitFor([&] { return seen.contains(name); }, int(std::max<qint64>(1, deadline.remainingTime())));
        }
        watcher->unwatch(m_fenceDir.path());
        return ok;
    }

    std::shared_ptr<YNote::ynote> m_push;
    QUuid m_pushBase;
    QUuid m_seen;
    QTemporaryDir m_fenceDir;
    int m_fences = 0;
};

// Starts the manager on a sync folder's settings and waits for the push
// subscription's confirmation and then for an idle queue.
inline bool startSettled(YSync::YSyncManager *manager, const std::shared_ptr<YSync::syncdata> &settings)
{
    const Error err = manager->start(settings);
    if (err.isError()) {
        qWarning("start: %s", qPrintable(err.message()));
        return false;
    }
    return QTest::qWaitFor([manager] { return !manager->confirmedUuid().isNull(); }, 30000) && waitQueueIdle(manager);
}

// A download the emulator holds: it sends the first bytes of the next
// download whose path ends with `name`, then nothing until release().
class HeldDownload
{
public:
    explicit HeldDownload(const QString &name) : m_name(name), m_before(requestsOf(name))
    {
        yemu::Fault stall;
        stall.kind = yemu::Fault::StallBody;
        stall.method = QStringLiteral("GET");
        stall.pathPattern = QLatin1Char('/') + QRegularExpression::escape(name) + QLatin1Char('$');
        stall.afterBytes = 40;
        stall.times = 1;
        g_emulator->addFault(stall);
    }

    // Lets it go on, once the emulator has its request (a release before
    // that would not reach it); false when no request came.
    bool release() const
    {
        const bool asked = QTest::qWaitFor([this] { return requestsOf(m_name) > m_before; }, 60000);
        g_emulator->releaseStalled();
        return asked;
    }

private:
    static int requestsOf(const QString &name)
    {
        const QList<yemu::LoggedRequest> requests = g_emulator->requests();
        return int(std::count_if(requests.begin(), requests.end(), [&name](const yemu::LoggedRequest &r) {
            return r.method == QLatin1String("GET") && r.path.endsWith(QLatin1Char('/') + name);
        }));
    }

    QString m_name;
    int m_before;
};

// Makes the folder `path` (absolute, in the sync folder) whose creation the
// emulator holds back, so that the manager's queue stays busy with it and
// what comes next waits behind it; g_emulator->releaseStalled() lets it go.
inline bool holdQueueWithNewFolder(YSync::YSyncManager *manager, const QString &path)
{
    yemu::Fault hold;
    hold.kind = yemu::Fault::Delay;
    hold.pathPattern = QRegularExpression::escape(QFileInfo(path).fileName()) + QLatin1Char('$');
    hold.delayMs = 120000;
    hold.times = 1;
    g_emulator->addFault(hold);
    return QDir().mkpath(path)
           && QTest::qWaitFor([manager] { return manager->queue() && manager->queue()->isProcessing(); }, 30000);
}

} // namespace syncfixture
