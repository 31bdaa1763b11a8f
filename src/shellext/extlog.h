#pragma once

// The extension's own log: every line of its category, and the lines of the
// link's protocol written on the link thread, go into
// $XDG_STATE_HOME/Yelvo/overlayshim.log (by default ~/.local/state/...),
// which is kept below a size cap with one older file beside it. Everything
// else that the host process logs goes on to the host's own handler.
//
// Paths of the user's files appear in the log only while debug logging is on
// (YELVO_OVERLAY_DEBUG=1 in the file manager's environment).

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>

class QThread;

Q_DECLARE_LOGGING_CATEGORY(lcOverlay)

#define EXTLOG() qCDebug(lcOverlay).noquote()
#define EXTWARN() qCWarning(lcOverlay).noquote()

namespace shellext {

// The size the log file may reach before it is moved aside to "<name>.1"
// (which replaces an older one).
constexpr qint64 LogCapBytes = 512 * 1024;

// A log file of bounded size, kept open, written one whole line at a time;
// safe to use from any thread.
class CappedLog
{
public:
    CappedLog(const QString &path, qint64 cap);
    ~CappedLog();

    void append(const QByteArray &line);
    QString path() const { return m_path; }

private:
    bool open();

    QMutex m_mutex;
    QString m_path;
    qint64 m_cap;
    QFile m_file;
    bool m_failed = false;
};

QString log_path();
// Installs the handler once; every later call does nothing.
void install_log_handler();
// The link thread, whose unnamed lines (those of the protocol library) the
// log takes too.
void set_link_thread(QThread *thread);

bool debug_logging();
// The path itself while debug logging is on, else a stand-in.
QString shown(const QString &path);

} // namespace shellext
