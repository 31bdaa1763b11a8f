#include "qtsingleapplication.h"

#include "qtlocalpeer.h"

#include <QEvent>
#include <QWidget>

// Qt 5 has no QApplication without a GUI; `guiEnabled` is kept for the
// callers' sake. (QApplication's third argument is a version word, not a flag.)
QtSingleApplication::QtSingleApplication(int &argc, char **argv, bool guiEnabled) : QApplication(argc, argv)
{
    Q_UNUSED(guiEnabled);
    m_peer = new QtLocalPeer(this);
    connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
}

bool QtSingleApplication::instanceRunning()
{
    return m_peer->instanceRunning();
}

QString QtSingleApplication::id() const
{
    return m_peer->applicationId();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout)
{
    return m_peer->sendMessage(message, timeout);
}

void QtSingleApplication::activateWindow()
{
    if (!m_activationWindow)
        return;
    m_activationWindow->setWindowState(m_activationWindow->windowState() & ~Qt::WindowMinimized);
    m_activationWindow->raise();
    m_activationWindow->activateWindow();
}

bool QtSingleApplication::event(QEvent *e)
{
    if (e->type() == QEvent::Close) {
        e->ignore();
        emit external_quit_called();
        return true;
    }
    return QApplication::event(e);
}
