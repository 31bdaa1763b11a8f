#pragma once

#include "error.h"
#include "yftptypes.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QTimer;
namespace Yftp {
class stub;
}

// How the pollers send one plain GET: the uri (or full address) and the
// answer's body and outcome. The default goes through a file-service stub
// made on the calling thread.
using AccountFetch = std::function<void(const QString &uri, std::function<void(QByteArray, Error)> answer)>;

// Keeps the user record fresh: every two hours, at once on a forced poke, at
// most once per half hour on a plain poke. Everything it owns (timers, flags,
// the stub and its answers) lives on the thread the manager lives on.
class AccountManager : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 PollInterval = 7200000;
    static constexpr qint64 PokeInterval = 1800000;

    explicit AccountManager(QObject *parent = nullptr);
    ~AccountManager() override;

    // Tests: replaces the stub.
    void setFetch(AccountFetch fetch) { m_fetch = std::move(fetch); }
    bool isChecking() const { return m_checking; }

signals:
    void updated(Yftp::User user);

public slots:
    void start();
    void stop();
    void poke();
    void force_poke();

private slots:
    void check();

private:
    void answered(const QByteArray &body, const Error &err);

    bool m_checking = false;
    bool m_delayedPoke = false;
    qint64 m_lastCheck = 0; // nominal ms on the process clock
    QTimer *m_timer = nullptr;
    std::shared_ptr<Yftp::stub> m_stub;
    AccountFetch m_fetch;
};

// The customer profile of the REST service, polled hourly (every minute while
// it fails), with the e-mail and brand code it names. One object per process,
// made by the first refresh on the GUI thread.
class accountinfo : public QObject
{
    Q_OBJECT

public:
    static void refresh();
    static void onInfo(std::function<void()> callback);
    static QString email();
    static QString brandCode();
    struct ClientInfo
    {
        QString userName;
        QString version;
        QString system;
        QString channel;
    };
    static ClientInfo clientInfo();
    static QStringList supportedLanguages();

    // Reads a profile answer: false (and nothing read) unless it is a JSON
    // object naming a brand code.
    static bool parseProfile(const QByteArray &body, QString *email, QString *brandCode);

    // Tests: the fetch the module object is made with; drops the module object.
    static void setFetchForTesting(AccountFetch fetch);
    static void resetForTesting();

    accountinfo();
    ~accountinfo() override;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void startPolling();
    void poll();
    void answered(const QByteArray &body, const Error &err);
    void push();

    std::shared_ptr<Yftp::stub> m_stub;
    AccountFetch m_fetch;
    int m_pollTimer = -1;
    int m_pushTimer = -1;
    qint64 m_lastReply = 0;
    qint64 m_lastRequest = 0;
    QString m_email;
    QString m_brandCode;
    std::vector<std::function<void()>> m_callbacks;
};
