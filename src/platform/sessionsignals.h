#pragma once

// The end of the user's session as Linux tells it: SIGTERM and SIGHUP, and
// SIGINT (Ctrl-C in a terminal), which takes the same road. The
// signal handler only writes the signal's number into a pipe (which is all a
// handler may safely do); a QSocketNotifier on the pipe reports it on the
// thread that installed the watch.

#include <QObject>

class QSocketNotifier;

namespace platform {

class SessionSignals : public QObject
{
    Q_OBJECT

public:
    // Installs the handlers for SIGTERM, SIGHUP and SIGINT; one watch per process.
    explicit SessionSignals(QObject *parent = nullptr);
    // Puts the previous handlers back.
    ~SessionSignals() override;

    bool isInstalled() const { return m_installed; }

signals:
    void sessionEnding(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
    bool m_installed = false;
};

} // namespace platform
