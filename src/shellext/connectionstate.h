#pragma once

// Whether the client is connected, the language it last named, and the way
// the file manager's side hands a command to the link.

#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>

class QTranslator;

namespace shellext {

class YConnectionState : public QObject
{
    Q_OBJECT

public:
    static YConnectionState *instance();

    bool isConnected() const;
    QString language() const;
    // Sends a command (a path, or a list of paths of which the first counts)
    // to the client through the link; dropped while no client is connected.
    void issueCommand(const QString &cmd, const QVariant &data);

signals:
    void CommandIssued(QString cmd, QVariant data);

public slots:
    void setConnected();
    void setDisconnected();
    void languageChanged(const QString &newLanguage);

private:
    YConnectionState() = default;

    mutable QMutex m_mutex;
    QString m_language;
    QTranslator *m_translator = nullptr;
    bool m_translatorInstalled = false;
    bool m_connected = false;
};

} // namespace shellext
