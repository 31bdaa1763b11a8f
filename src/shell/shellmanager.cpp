/*
 * Answers the extension's path queries, carries out its menu commands and sends it root lists,
 * working from one record of the backed-up folders, the sync root and the exclusions. Mountpoint
 * messages and set_sync_mountpoint change that record, and copies of it go to the worker as
 * questions, so that queries can be settled on the worker's thread. A query left over there
 * arrives in pathRequest, which answers it, asks the sync side or publishes a PathQuery message.
 * Answers return through AnswerRelay. The copies have to be renewed whenever the record changes.
 */
#include "shellmanager.h"

#include "clock.h"
#include "logging.h"
#include "mountpointmessage.h"
#include "peermessages.h"
#include "scanmessages.h"
#include "scanpathstates.h"
#include "shellmanagerworker.h"
#include "shellpaths.h"
#include "syncpathstates.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QTimer>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SHEXTM");
    return l;
}

struct Verb
{
    const char *name;
    int code; // 0: no bus message
    // True when the verb needs the server-side path from remotePathFor instead of the local one.
    bool remotePath;
};

// The menu verbs in the order they are matched, and their command codes.
const Verb Verbs[] = {
    {"sharedfolderoptions", ShellmanagerMessage::SharedFolderOptions, false},
    {"share", ShellmanagerMessage::Share, false},
    {"sharefile", 0, true},
    {"view", ShellmanagerMessage::ViewOnline, true},
    {"delete", ShellmanagerMessage::RemoveFromBackup, false},
    {"addtobackup", ShellmanagerMessage::AddToBackup, false},
    {"copytosync", ShellmanagerMessage::CopyToSync, false},
    {"excludefile", ShellmanagerMessage::Exclude, false},
    {"unexcludefile", ShellmanagerMessage::Include, false},
    {"exclude", ShellmanagerMessage::Exclude, false},
    {"unexclude", ShellmanagerMessage::Include, false},
    {"openapp", 0, false},
};

// The verbs that bring a new path in: any existing folder or file of the
// user will do. Every other verb acts only inside a known folder.
bool bringsNewPath(const QString &verb)
{
    return verb == QLatin1String("addtobackup") || verb == QLatin1String("copytosync");
}

} // namespace

// Hands the sync engine's answers to the worker for as long as it exists;
// the answers may come on any thread, also after the manager has gone.
struct ShellManager::AnswerRelay
{
    // Guards worker and stays held while the answer is handed over, so the manager's destructor
    // cannot go on while an answer is still using the worker.
    QMutex lock;
    ShellmanagerWorker *worker = nullptr;

    void answer(const QString &path, shellext::net::PathState state)
    {
        QMutexLocker guard(&lock);
        if (worker)
            worker->pathResponse(path, state);
    }
};

// The worker is created for the base class and fetched back through worker(). Its signals come
// from the worker's thread, so the queued connections bring the slots over to the manager's
// thread, where the folder lists are used without a lock.
ShellManager::ShellManager(const QString &deviceName, const QString &userName, QObject *parent)
    : AbstractManager(new ShellmanagerWorker, parent), m_deviceName(deviceName), m_userName(userName),
      m_timer(new QTimer(this)), m_relay(std::make_shared<AnswerRelay>())
{
    m_worker = static_cast<ShellmanagerWorker *>(worker());
    m_relay->worker = m_worker;
    shellext::net::register_meta_types();
    // Queued calls carry their arguments as registered meta types, looked up by name, so the full
    // name used in the slot's signature is registered as well.
    qRegisterMetaType<shellext::net::PathState>("shellext::net::PathState");
    connect(m_worker, &ShellmanagerWorker::pathRequest, this, &ShellManager::pathRequest, Qt::QueuedConnection);
    connect(m_worker, &ShellmanagerWorker::command, this, &ShellManager::command, Qt::QueuedConnection);
    connect(m_worker, &ShellmanagerWorker::connectedToShell, this, &ShellManager::shellConnected,
            Qt::QueuedConnection);
    m_timer->setSingleShot(true);
    yclock::setInterval(m_timer, RootPushDelayMs);
    connect(m_timer, &QTimer::timeout, this, &ShellManager::push_roots);
}

ShellManager::~ShellManager()
{
    {
        // Taking the lock waits for an answer in progress. Callbacks that still hold the relay
        // keep it alive, and from here on it drops what they bring.
        QMutexLocker guard(&m_relay->lock);
        m_relay->worker = nullptr;
    }
    clearMountpoints();
}

void ShellManager::setSyncPathStates(std::shared_ptr<SyncPathStates> states)
{
    m_syncStates = std::move(states);
    updateSyncQuestion();
}

// Has to run after each change of m_syncRoot or m_syncStates. While either is missing the worker
// has no question, and sync queries come to pathRequest instead.
void ShellManager::updateSyncQuestion()
{
    if (m_syncRoot.isEmpty() || !m_syncStates) {
        m_worker->setSyncQuestion(nullptr);
        return;
    }
    // Asked on the worker's thread: a sync engine that answers at once
    // answers there, without a turn of this manager's thread.
    std::shared_ptr<SyncPathStates> states = m_syncStates;
    // The callbacks hold shared pointers and not this, because they run on other threads and may
    // outlive the manager.
    std::shared_ptr<AnswerRelay> relay = m_relay;
    m_worker->setSyncQuestion([states, relay](const QString &path) {
        states->query_path_state(path, [relay, path](shellext::net::PathState state) { relay->answer(path, state); });
    });
}

void ShellManager::setBackupPathStates(std::shared_ptr<ScanPathStates> states)
{
    m_backupStates = std::move(states);
    updateBackupQuestion();
}

void ShellManager::updateBackupQuestion()
{
    if (!m_backupStates) {
        m_worker->setBackupQuestion(nullptr);
        return;
    }
    // The question runs on the worker's thread, so it gets its own copy of the paths and
    // exclusions instead of reading lists the manager may be changing. The copy is out of date
    // after the next change, which is why processMountpointMessages ends by calling this method.
    QStringList roots;
    for (const Mountpoint *m : qAsConst(m_mountpoints))
        roots << m->path;
    const QStringList excludes = m_excludes;
    std::shared_ptr<ScanPathStates> states = m_backupStates;
    std::shared_ptr<AnswerRelay> relay = m_relay;
    m_worker->setBackupQuestion([roots, excludes, states, relay](const QString &path) {
        // A path outside every backed-up folder goes the manager's way, which drops it.
        if (std::none_of(roots.cbegin(), roots.cend(), [&](const QString &root) { return Mountpoint::ownsPath(root, path); }))
            return false;
        // Exclusions go before the scanner's states and match the exact path only: with "/a/b"
        // excluded, "/a/b/c" is still put to the states.
        if (excludes.contains(path)) {
            relay->answer(path, shellext::net::Excluded);
            return true;
        }
        Scan::PathState state = Scan::Working;
        // False passes the query on to pathRequest, so nothing may be answered here in that case,
        // or the path could be answered twice.
        if (!states->answer(path, &state))
            return false;
        // The state is converted by number, so the values of both enums have to stay in step.
        relay->answer(path, shellext::net::PathState(int(state)));
        return true;
    });
}

// The hash owns its records, so they are deleted before the pointers are dropped.
void ShellManager::clearMountpoints()
{
    qDeleteAll(m_mountpoints);
    m_mountpoints.clear();
}

// Starting again moves the deadline: changes at 0, 500 and 1200 ms lead to a single push at 2700
// ms.
void ShellManager::restartRootTimer()
{
    yclock::start(m_timer, RootPushDelayMs);
}

// Pushes at once, unlike the mountpoint changes. An empty root takes the sync folder away: the
// worker's question is cleared and the list goes out without a SyncRoot entry.
void ShellManager::set_sync_mountpoint(QString root)
{
    YLOG_TRACE(logger(), "SET SYNC MOUNTPOINT [%1]", root);
    m_syncRoot = root;
    updateSyncQuestion();
    push_roots();
}

void ShellManager::path_queried(QString path, shellext::net::PathState state)
{
    m_relay->answer(path, state);
}

void ShellManager::shellConnected()
{
    // A new extension knows nothing yet: it gets the roots after the usual delay.
    if (!m_mountpoints.isEmpty() || !m_syncRoot.isEmpty())
        restartRootTimer();
}

// Second stop for a query, reached when the worker had no question to ask or its backup question
// returned false. The folders may have changed since the worker looked, so root and exclusions are
// tested again against the current lists.
void ShellManager::pathRequest(QString path, bool sync)
{
    if (sync) {
        // Without a sync folder the query is still answered, with NoState, instead of being left
        // open.
        if (m_syncRoot.isEmpty()) {
            m_relay->answer(path, shellext::net::NoState);
            return;
        }
        if (!m_syncStates) {
            emit path_query(path);
            return;
        }
        std::shared_ptr<AnswerRelay> relay = m_relay;
        m_syncStates->query_path_state(path, [relay, path](shellext::net::PathState state) {
            relay->answer(path, state);
        });
        return;
    }
    if (Mountpoint::idForPath(m_mountpoints, path) < 0) {
        YLOG_TRACE(logger(), "pathRequest for unmatched path %1", Log::escaped(path));
        return;
    }
    if (m_excludes.contains(path)) {
        m_relay->answer(path, shellext::net::Excluded);
        return;
    }
    publishShellMessage(new ShellmanagerMessage(path, ShellmanagerMessage::PathQuery, 0));
}

// Backed-up folders are tried before the sync root, so a path lying in both is named after the
// backup folder. Each hit overwrites m_rootRecord, which keeps the last one.
QString ShellManager::remotePathFor(const QString &localPath)
{
    for (auto it = m_mountpoints.constBegin(); it != m_mountpoints.constEnd(); ++it) {
        const Mountpoint *m = it.value();
        if (Mountpoint::ownsPath(m->path, localPath)) {
            m_rootRecord = ServerPath(m->name, QString(), m->path);
            return QLatin1Char('/') + m_userName + m_rootRecord.toRemotePath(localPath);
        }
    }
    if (Mountpoint::ownsPath(m_syncRoot, localPath)) {
        m_rootRecord = ServerPath(QStringLiteral("Yelvo"), QStringLiteral("Sync"), m_syncRoot);
        return QLatin1Char('/') + m_userName + m_rootRecord.toRemotePath(localPath);
    }
    return QString();
}

QString ShellManager::placeInKnownFolder(const QString &path, QString *why) const
{
    QStringList roots;
    if (!m_syncRoot.isEmpty())
        roots << m_syncRoot;
    for (const Mountpoint *m : m_mountpoints)
        roots << m->path;
    const shellpaths::Place place = shellpaths::placeIn(roots, path);
    // A negative index means that no root matched. *why is written only then; command recognises
    // the failure by the empty path.
    if (place.root < 0)
        *why = place.why;
    return place.path;
}

bool ShellManager::acceptableNewPath(const QString &path, QString *why) const
{
    // The path must equal its cleaned form, so "/home/u/a/../b", "/home/u//a" and "/home/u/a/" are
    // all refused. The comparisons below can then rely on the text as written.
    if (!shellpaths::isPlainAbsolute(path) || QDir::cleanPath(path) != path) {
        *why = QStringLiteral("not a plain absolute path");
        return false;
    }
    struct stat st {};
    // stat follows links, so for a link both the existence and the owner tested here are those of
    // its target.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        *why = QStringLiteral("does not exist");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("belongs to another user");
        return false;
    }
    // Compared as written and by real path, so that a link leads nowhere it must not.
    const QString real = QFileInfo(path).canonicalFilePath();
    // True when path lies in folder or, with holding, also when it contains folder. Up to four
    // pairs are compared, the written and the real form of each side. canonicalFilePath gives an
    // empty string for something that does not exist, and empty forms are passed over. For the
    // folder /home/u/Sync, the path /home/u matches only with holding.
    auto related = [&](const QString &folder, bool holding) {
        if (folder.isEmpty())
            return false;
        const QString realFolder = QFileInfo(folder).canonicalFilePath();
        for (const QString &a : {QDir::cleanPath(folder), realFolder}) {
            for (const QString &b : {path, real}) {
                if (!a.isEmpty() && !b.isEmpty() && (Mountpoint::ownsPath(a, b) || (holding && Mountpoint::ownsPath(b, a))))
                    return true;
            }
        }
        return false;
    };
    if (related(m_syncRoot, true)) {
        *why = QStringLiteral("is the sync folder, lies in it or holds it");
        return false;
    }
    const QString settingsFolder = QFileInfo(YWSettings::openBackingStore()->fileName()).absolutePath();
    // These are compared without holding: a path inside one of them is refused, while a larger
    // folder around it, such as the home folder, passes this test.
    const QString ownFolders[] = {YWSettings::instance()->appDir(), settingsFolder};
    for (const QString &own : ownFolders) {
        if (related(own, false)) {
            *why = QStringLiteral("is a folder of the application");
            return false;
        }
    }
    return true;
}

// Finds the verb, settles openapp, which needs no path, then checks or places the path, picks its
// local or remote form and finally emits or publishes. An unknown verb leaves verb null:
// messagePath stays empty and the closing trace line is the only result.
void ShellManager::command(QString cmd, QString path)
{
    const Verb *verb = nullptr;
    for (const Verb &v : Verbs) {
        // The whole name has to match, including case, so "exclude" does not catch "excludefile"
        // and the table order does not decide between them.
        if (cmd == QLatin1String(v.name)) {
            verb = &v;
            break;
        }
    }
    if (verb && cmd == QLatin1String("openapp")) {
        emit openAppRequested();
        return;
    }
    // What the extension names is checked before anything acts on it, and
    // what acts on it gets the path below the known folder it really lies in.
    QString placed = path;
    if (verb) {
        QString why;
        if (bringsNewPath(cmd)) {
            if (!acceptableNewPath(path, &why)) {
                YLOG_WARN(logger(), "Refusing shell command [%1] for %2: %3", Log::escaped(cmd), Log::escaped(path), why);
                return;
            }
        } else {
            placed = placeInKnownFolder(path, &why);
            if (placed.isEmpty()) {
                YLOG_WARN(logger(), "Refusing shell command [%1] for %2 outside the backed-up and sync folders: %3",
                          Log::escaped(cmd), Log::escaped(path), why);
                return;
            }
        }
    }
    QString messagePath;
    // For "view" this is the remote path, for "delete" the local one. remotePathFor may return an
    // empty string, which the branches below treat as nothing to send.
    if (verb)
        messagePath = verb->remotePath ? remotePathFor(placed) : placed;
    // sharefile has code 0 because it leaves as a signal and not over the bus. Without a remote
    // path it is logged and falls through to the closing trace line.
    if (verb && cmd == QLatin1String("sharefile")) {
        if (!messagePath.isEmpty()) {
            emit share_file_path(messagePath);
            return;
        }
        YLOG_WARN(logger(), "unable to generate path for shared file: %1", Log::escaped(path));
    } else if (verb && verb->code != 0 && !messagePath.isEmpty()) {
        YLOG_TRACE(logger(), "Executing  [%1] '%2'", cmd, Log::escaped(messagePath));
        // The extension's user was checked when the connection was made.
        publishShellMessage(new ShellmanagerMessage(messagePath, ShellmanagerMessage::Command, verb->code, true));
        return;
    }
    YLOG_TRACE(logger(), "Unable to process shell command [%1] '%2' [%3]", Log::escaped(cmd), Log::escaped(path),
               Log::escaped(messagePath));
}

// Builds the complete list each time, not a difference: backed-up folders first, then the sync
// root, then the exclusions.
void ShellManager::push_roots()
{
    shellext::net::RootList list;
    list.language = QStringLiteral("en");
    list.username = m_userName;
    for (const Mountpoint *m : qAsConst(m_mountpoints))
        list.roots.append({shellext::net::MountpointRoot, m->path, {}});
    if (!m_syncRoot.isEmpty())
        list.roots.append({shellext::net::SyncRoot, m_syncRoot, {}});
    QStringList seen;
    for (const QString &exclude : qAsConst(m_excludes)) {
        // ExcludesAdded appends without looking for duplicates, so stored exclusions a, a, b go
        // out as a, b.
        if (seen.contains(exclude))
            continue;
        seen << exclude;
        // The sync root already went out as SyncRoot and must not appear a second time as
        // excluded, in whatever case it is written.
        if (!m_syncRoot.isEmpty() && exclude.compare(m_syncRoot, Qt::CaseInsensitive) == 0)
            continue;
        // A spelling such as "c:/windows" goes out as "C:/Windows"; other exclusions keep their
        // own spelling.
        const QString path =
            exclude.compare(QLatin1String("C:/Windows"), Qt::CaseInsensitive) == 0 ? QStringLiteral("C:/Windows") : exclude;
        list.roots.append({shellext::net::ExcludedRoot, path, {}});
    }
    m_worker->queueRootList(list);
    // The queued list holds the current state, so a push still waiting on the timer would only
    // repeat it.
    m_timer->stop();
}

void ShellManager::publishShellMessage(ShellmanagerMessage *m)
{
    publishContent(Message::ShellManager, m);
}

void ShellManager::handleMessages()
{
    dispatchTaken({{Message::MountpointMessage, this, &ShellManager::processMountpointMessages},
                   {Message::ScanManager, this, &ShellManager::processScanMessages}});
}

void ShellManager::processScanMessages(const ScanManagerMessage *content)
{
    if (content->kind != ScanManagerMessage::PathQueried || !content->pathState)
        return;
    const int state = content->pathState->state;
    // Only 1 to 4 are taken over by number; 0 or 5, for example, reaches the extension as NoState.
    m_relay->answer(content->pathState->path,
                    state >= 1 && state <= 4 ? shellext::net::PathState(state) : shellext::net::NoState);
}

// The lists and the worker's backup question change at once, while the root list waits for the
// timer, so a burst of messages costs one push.
void ShellManager::processMountpointMessages(const MountpointMessage *content)
{
    switch (content->kind) {
    case MountpointMessage::Start: {
        const Mountpoint m = content->mountpoint();
        // A repeated Start for a known id keeps the first record.
        if (!m_mountpoints.contains(m.id))
            m_mountpoints.insert(m.id, new Mountpoint(m));
        restartRootTimer();
        break;
    }
    case MountpointMessage::Stop: {
        // take returns a null pointer for an unknown id, and deleting null does nothing.
        delete m_mountpoints.take(content->mountpointId);
        restartRootTimer();
        break;
    }
    case MountpointMessage::StartList:
        // The new list replaces everything known. The old records are freed first, since inserting
        // over an existing id would lose its pointer.
        clearMountpoints();
        for (const Mountpoint &m : content->list())
            m_mountpoints.insert(m.id, new Mountpoint(m));
        restartRootTimer();
        break;
    case MountpointMessage::ExcludesAdded:
        m_excludes << content->paths();
        restartRootTimer();
        break;
    case MountpointMessage::ExcludesRemoved: {
        const QStringList paths = content->paths();
        YLOG_TRACE(logger(), "Clearing %1 excludes", paths.size());
        for (const QString &path : paths) {
            YLOG_TRACE(logger(), "Clearing exclude %1", Log::escaped(path));
            // Removes every copy, as the same path may have been added more than once.
            m_excludes.removeAll(path);
        }
        if (!paths.isEmpty())
            restartRootTimer();
        break;
    }
    default:
        // Nothing has changed here, so the worker's question does not need rebuilding.
        return;
    }
    updateBackupQuestion();
}
