/*
 * Owns the socket connection to the extension and moves traffic both ways on the worker's thread.
 * Other threads put answers and root lists into queues under workMutex() and ask for a tick;
 * doWork then connects if needed and sends them. Incoming queries go first to the questions the
 * manager has set and become a pathRequest signal only when these leave them open. m_shell is used
 * without a lock, so it may be touched only on the worker's thread.
 */
#include "shellmanagerworker.h"

#include "clock.h"
#include "filesocket.h"
#include "logging.h"
#include "quickwakeups.h"
#include "shellqueue.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SHEXTMW");
    return l;
}

} // namespace

ShellmanagerWorker::ShellmanagerWorker(QObject *owner) : AbstractManagerWorker(owner, QStringLiteral("ShellManager"))
{
    shellext::net::register_meta_types();
}

ShellmanagerWorker::~ShellmanagerWorker()
{
    // Called here and not left to the base destructor, because by then virtual calls would no
    // longer reach this class's doWork and onThreadEnd.
    stopBeforeDestruction();
}

QString ShellmanagerWorker::socketFolder(QString *why)
{
    const QString configured = YWSettings::instance()->stringValue(settingkeys::ShellSocketFolder);
    if (!configured.isEmpty())
        return configured;
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat st {};
    // The tests build on each other: st holds usable data only once stat has succeeded, so owner
    // and mode come last. Mode 0700 passes because 0700 & 0077 is 0, while 0750 leaves 0050 and is
    // refused.
    QString reason;
    if (xdg.isEmpty() || !QDir::isAbsolutePath(xdg))
        reason = QStringLiteral("XDG_RUNTIME_DIR is not set");
    else if (::stat(QFile::encodeName(xdg).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        reason = QStringLiteral("%1 is not a folder").arg(xdg);
    else if (st.st_uid != ::geteuid())
        reason = QStringLiteral("%1 belongs to another user").arg(xdg);
    else if ((st.st_mode & 0077) != 0)
        reason = QStringLiteral("%1 is open to other users").arg(xdg);
    if (!reason.isEmpty()) {
        if (why)
            *why = reason;
        return QString();
    }
    return QDir::cleanPath(xdg);
}

void ShellmanagerWorker::setSyncQuestion(SyncQuestion question)
{
    QMutexLocker lock(workMutex());
    m_syncQuestion = std::move(question);
}

void ShellmanagerWorker::setBackupQuestion(BackupQuestion question)
{
    QMutexLocker lock(workMutex());
    m_backupQuestion = std::move(question);
}

void ShellmanagerWorker::pathResponse(const QString &path, shellext::net::PathState state)
{
    // On the worker's own thread m_shell can be used directly, so the answer skips the queue and
    // the wait for a tick.
    if (QThread::currentThread() == thread()) {
        // Not connected: nobody waits for it (a new extension asks again).
        if (m_shell)
            m_shell->pathResponse(path, state);
        return;
    }
    {
        QMutexLocker lock(workMutex());
        m_answers.append(qMakePair(path, state));
    }
    QMetaObject::invokeMethod(this, "tick", Qt::QueuedConnection);
}

void ShellmanagerWorker::queueRootList(const shellext::net::RootList &list)
{
    {
        QMutexLocker lock(workMutex());
        m_rootLists.append(list);
    }
    QMetaObject::invokeMethod(this, "tick", Qt::QueuedConnection);
}

bool ShellmanagerWorker::ensureConnected()
{
    if (m_shell)
        return true;
    const qint64 now = yclock::steadyMs();
    // m_attempted lets the first try through whatever the clock shows. After a try at 10000 ms, a
    // step at 14999 is turned away and one at 15000 tries again. A missing folder counts as a try
    // too.
    if (m_attempted && now - m_lastAttempt < RetryMs)
        return false;
    m_attempted = true;
    m_lastAttempt = now;
    ++m_attempts;
    QString why;
    const QString dir = socketFolder(&why);
    if (dir.isEmpty()) {
        // Warns once per run of failures; finding a folder arms the warning again.
        if (!m_folderWarned)
            YLOG_WARN(logger(), "No private folder for the file-manager link: %1", why);
        m_folderWarned = true;
        return false;
    }
    m_folderWarned = false;
    auto *s = new shellext::shell;
    // Direct connections run the slots inside the shell's own call, so shell_pathRequest can still
    // read the request it is given.
    connect(s, &shellext::shell::disconected, this, &ShellmanagerWorker::shell_disconnected, Qt::DirectConnection);
    connect(s, &shellext::shell::command, this, &ShellmanagerWorker::shell_command, Qt::DirectConnection);
    connect(s, &shellext::shell::pathRequest, this, &ShellmanagerWorker::shell_pathRequest, Qt::DirectConnection);
    const filesocket_address address(dir, QLatin1String(SocketBaseName));
    // m_shell is set only after success. A disconnect signalled during a failed attempt therefore
    // finds it null and leaves the object to the delete here.
    if (!s->connect(address.name, address.dir)) {
        delete s;
        return false;
    }
    m_shell = s;
    m_connected = true;
    YLOG_TRACE(logger(), "Connected to shell");
    emit connectedToShell();
    return true;
}

void ShellmanagerWorker::doWork()
{
    // Without a connection the queues stay untouched and wait for a later step.
    if (!ensureConnected())
        return;
    bool haveList = false;
    shellext::net::RootList list;
    QList<QPair<QString, shellext::net::PathState>> answers;
    {
        // Takes one root list but all the answers, and sends after the lock is released, so other
        // threads can go on queuing meanwhile. With three lists waiting, three steps send one
        // each.
        QMutexLocker lock(workMutex());
        if (!m_rootLists.isEmpty()) {
            list = m_rootLists.takeFirst();
            haveList = true;
        }
        answers.swap(m_answers);
    }
    if (haveList)
        m_shell->rootList(list);
    for (const auto &answer : qAsConst(answers)) {
        // Sending may end the connection, and shell_disconnected then sets m_shell to null in the
        // middle of the loop.
        if (!m_shell)
            break;
        m_shell->pathResponse(answer.first, answer.second);
    }
    bool more = false;
    {
        QMutexLocker lock(workMutex());
        more = !m_rootLists.isEmpty();
    }
    if (more)
        QMetaObject::invokeMethod(this, "tick", Qt::QueuedConnection);
}

void ShellmanagerWorker::shell_pathRequest(shellext::request *request)
{
    const QString path = request->path;
    const bool sync = request->sync == 1;
    SyncQuestion syncQuestion;
    BackupQuestion backupQuestion;
    {
        // The question is copied out and called without the lock: the manager can replace it
        // meanwhile without destroying the function that is running.
        QMutexLocker lock(workMutex());
        if (sync)
            syncQuestion = m_syncQuestion;
        else
            backupQuestion = m_backupQuestion;
    }
    // The request may be answered and gone once the question returns.
    if (syncQuestion) {
        syncQuestion(path);
        return;
    }
    if (backupQuestion && backupQuestion(path))
        return;
    emit pathRequest(path, sync);
}

void ShellmanagerWorker::shell_command(QString path, QString verb)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The shell gives the path first, the signal the verb first, matching ShellManager::command. A
    // path like "C:\Users\a" arrives there as "C:/Users/a".
    emit command(verb, path);
}

void ShellmanagerWorker::shell_disconnected()
{
    YLOG_TRACE(logger(), "shell disconnected");
    // Emitted by the shell itself: it goes once its signal has returned.
    if (m_shell) {
        m_shell->deleteLater();
        m_shell = nullptr;
    }
    m_connected = false;
}

// Deletes the shell directly, as its callers do not run inside one of the shell's signals. A
// second call finds null and returns, so isFinished and onThreadEnd may both call it.
void ShellmanagerWorker::dropShell()
{
    if (!m_shell)
        return;
    m_shell->disconnect();
    delete m_shell;
    m_shell = nullptr;
    m_connected = false;
}

bool ShellmanagerWorker::isFinished()
{
    dropShell();
    return true;
}

// A refusal is only logged; the thread then works with its ordinary turns.
void ShellmanagerWorker::onThreadStart()
{
    // The file manager waits for each answer while it draws its window; on a
    // busy machine a wake-up of this thread would otherwise wait for another
    // program's turn to end, some milliseconds, for an answer of a few
    // microseconds.
    if (!platform::askQuickWakeups(QuickTurnUs))
        YLOG_DEBUG(logger(), "The scheduler keeps the answers' thread on long turns");
}

void ShellmanagerWorker::onThreadEnd()
{
    dropShell();
}
