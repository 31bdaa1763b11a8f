#pragma once

#include "clock.h"
#include "error.h"

#include <QElapsedTimer>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QNetworkReply;
class QXmlStreamReader;
class YNetworkAccessManager;

// A web token of the service, for web pages and share actions.
struct YToken
{
    bool valid = false;
    QString username;
    QString token;
    int extra = 0;

    // How long a token may be handed out again after it was obtained.
    static constexpr qint64 ReuseMs = 300000;

    // Fills the record from a token answer: "authToken" and "username" (each
    // taken when its first content is text; the enclosing "token" is stepped
    // over). Valid when the reader reported no error, so a well-formed answer
    // without "authToken" is valid with an empty token; a malformed one keeps
    // what was read before the error and is not valid.
    void fromReply(QXmlStreamReader &reader);
    // The reuse test of a token cache: true when the token must NOT be reused,
    // that is when it is not valid or more than maxAgeMs have passed since
    // obtainedAtMs (ms since 1970, UTC, on the process clock). A time in the
    // future counts as fresh.
    static bool isValid(const YToken &token, qint64 obtainedAtMs, qint64 maxAgeMs = ReuseMs);

    // A token answer that the store can hand out: fromReply, and valid only
    // when it also holds a token.
    static YToken fromXml(const QByteArray &body);
};

Q_DECLARE_METATYPE(YToken)

// The one process-wide source of web tokens. Any number of requesters may ask
// at the same time, from any thread; the store collects their callbacks, asks
// the service once, and answers every waiting requester with that one result.
// A token fetched less than five minutes ago is handed out at once.
//
// The store lives on the thread that created it (the GUI thread); callbacks
// run on the thread of their requester.
class TokenStore : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QPointer<QObject> requester;
        const QObject *address = nullptr; // for the duplicate check only; never dereferenced
        std::function<void(YToken, Error)> callback;
    };

    // Creates the process-wide store once; later calls do nothing.
    static void create(std::function<QString()> userNameProvider);
    static TokenStore *instance();

    explicit TokenStore(std::function<QString()> userNameProvider, QObject *parent = nullptr);
    ~TokenStore() override;

    // Asks for a token on behalf of requester (normally `this` of the caller).
    // The callback is called once, later, on requester's thread through its
    // event loop (with a fresh cached token as soon as that loop runs); it is
    // dropped when requester is destroyed first. Without a requester the
    // callback runs on the store's thread.
    void getToken(QObject *requester, std::function<void(YToken, Error)> callback);

    // The deadline of a token request (a limit on real work, yclock::limitMs),
    // and nominal times on the process clock: the age up to which a held
    // token is handed out, the tick.
    static constexpr qint64 DeadlineMs = 10000;
    static constexpr qint64 CacheMs = 300000;
    static constexpr int TickMs = 1000;

public slots:
    void push();
    void finished();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void fetch(const QString &accessToken, const Error &error);
    static void answer(const std::vector<std::shared_ptr<Request>> &requests, const YToken &token, const Error &error);

    QNetworkReply *m_reply = nullptr;
    QElapsedTimer m_sentAt; // real time: the deadline is a limit on real work
    bool m_aborted = false;
    bool m_fetching = false;
    YToken m_held;
    qint64 m_heldAtMs = 0; // when m_held was obtained, on the process clock
    QMutex m_mutex;
    int m_timerId = 0;
    std::function<QString()> m_userNameProvider;
    std::shared_ptr<YNetworkAccessManager> m_networkAccess;
    std::vector<std::shared_ptr<Request>> m_pending;
    std::vector<std::shared_ptr<Request>> m_waiting;
};
