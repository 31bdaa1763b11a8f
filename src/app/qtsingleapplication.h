#pragma once

#include <QApplication>

class QtLocalPeer;
class QWidget;

// A QApplication that knows whether another instance of the same executable
// runs in this login session and can pass it a message.
class QtSingleApplication : public QApplication
{
    Q_OBJECT

public:
    QtSingleApplication(int &argc, char **argv, bool guiEnabled = true);

    // True when another instance holds the instance lock; the first call that
    // finds none makes this process the running instance.
    bool instanceRunning();
    QString id() const;
    QtLocalPeer *peer() const { return m_peer; }

    void setActivationWindow(QWidget *window) { m_activationWindow = window; }
    QWidget *activationWindow() const { return m_activationWindow; }

public slots:
    // True only when the running instance acknowledged the message.
    bool sendMessage(const QString &message, int timeout = 5000);
    void activateWindow();

signals:
    // A Close event sent to the application object asks for an orderly shutdown.
    void external_quit_called();
    void messageReceived(const QString &message);

protected:
    bool event(QEvent *e) override;

private:
    QtLocalPeer *m_peer = nullptr;
    QWidget *m_activationWindow = nullptr;
};
