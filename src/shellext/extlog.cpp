/*
 * Takes over Qt's message handler and sorts messages by category and thread: the extension's own
 * lines and the link thread's uncategorised ones go to a size-capped file, the rest to the handler
 * that was there before. The file is opened at the first line written. When a line would pass the
 * cap, the file is moved aside and a new one begun.
 */
#include "extlog.h"

#include "extutil.h"

#include <QAtomicPointer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcOverlay, "yelvo.overlayshim", QtDebugMsg)

namespace shellext {

namespace {

QAtomicPointer<QThread> g_linkThread;
QtMessageHandler g_previous = nullptr;

CappedLog &logFile()
{
    static CappedLog log(log_path(), LogCapBytes);
    return log;
}

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "DEBUG";
    case QtInfoMsg: return "INFO";
    case QtWarningMsg: return "WARNING";
    case QtCriticalMsg: return "ERROR";
    case QtFatalMsg: return "FATAL";
    }
    return "DEBUG";
}

// Runs on whichever thread logs, so the link thread is read atomically and CappedLog does its own
// locking.
void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool ours = context.category && qstrcmp(context.category, "yelvo.overlayshim") == 0;
    const bool linkThread = g_linkThread.loadAcquire() == QThread::currentThread()
                            && (!context.category || qstrcmp(context.category, "default") == 0);
    if (!ours && !linkThread) {
        if (g_previous)
            g_previous(type, context, message);
        return;
    }
    // The two-argument arg() fills %1 and %2 in one pass, then come the thread id and the message.
    // The message goes in last, so a "%1" inside it is not replaced.
    const QByteArray line = QStringLiteral("%1 - %2 - %3 - %4\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")),
                                     QLatin1String(levelName(type)))
                                .arg(qint64(::syscall(SYS_gettid)))
                                .arg(message)
                                .toUtf8();
    logFile().append(line);
}

} // namespace

CappedLog::CappedLog(const QString &path, qint64 cap) : m_path(path), m_cap(cap)
{
}

CappedLog::~CappedLog()
{
    m_file.close();
}

// Called with m_mutex held. A failure is remembered, so later lines are dropped without retrying.
bool CappedLog::open()
{
    if (m_file.isOpen())
        return true;
    if (m_failed || m_path.isEmpty())
        return false;
    const QString dir = QFileInfo(m_path).path();
    if (!QDir().mkpath(dir)) {
        m_failed = true;
        return false;
    }
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        m_failed = true; // lines are lost; nothing else changes
        return false;
    }
    ::fchmod(m_file.handle(), 0600);
    return true;
}

void CappedLog::append(const QByteArray &line)
{
    QMutexLocker lock(&m_mutex);
    if (!open())
        return;
    // With a cap of 524288 bytes, a file of 524200 and a line of 100 would make 524300, so the
    // file is moved first. An empty file accepts even a line longer than the cap.
    if (m_file.size() + line.size() > m_cap && m_file.size() > 0) {
        m_file.close();
        const QString older = m_path + QStringLiteral(".1");
        // QFile::rename() does not overwrite an existing file, so the older one must go first.
        QFile::remove(older);
        QFile::rename(m_path, older);
        if (!open())
            return;
    }
    m_file.write(line);
    m_file.flush();
}

QString log_path()
{
    QString state = env_path("XDG_STATE_HOME");
    if (state.isEmpty()) {
        const QString home = env_path("HOME");
        if (home.isEmpty())
            return QString();
        state = home + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/Yelvo/overlayshim.log");
}

void install_log_handler()
{
    // Installing twice would make g_previous our own handler, and passing a message on would then
    // recurse without end.
    static const bool installed = [] {
        g_previous = qInstallMessageHandler(handler);
        return true;
    }();
    Q_UNUSED(installed)
}

void set_link_thread(QThread *thread)
{
    g_linkThread.storeRelease(thread);
}

bool debug_logging()
{
    // Read once per process; unset, empty and "0" mean off, any other value on.
    static const bool on = [] {
        const QByteArray value = qgetenv("YELVO_OVERLAY_DEBUG");
        return !value.isEmpty() && value != "0";
    }();
    return on;
}

QString shown(const QString &path)
{
    return debug_logging() ? path : QStringLiteral("<path>");
}

} // namespace shellext
