#pragma once

#include "notify.h"
#include "service.h"
#include "store.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace yemu {

struct Options
{
    // Where the state and the stored contents live; it is created when missing.
    QString dataDir;
    quint16 httpPort = 0; // 0: any free port
    quint16 httpsPort = 0;
    quint16 pushPort = 0;    // the push endpoint (ws://)
    quint16 pushTlsPort = 0; // the push endpoint over TLS (wss://), with HTTPS
    bool https = true;
    // The OpenID Connect client of the desktop program.
    QString clientId = QStringLiteral("desktop");
    QString clientSecret = QStringLiteral("5d0f3a7c-94be-4c21-8f6e-2b7a91c4e0d8");
    // Keys accepted in "APIKEY" of the link lookups.
    QStringList linkApiKeys = {QStringLiteral("Qp7wRzKn58vbu1xsKe6tWqNm4hLp2Z"), QStringLiteral("KQWZRMTA")};
    // The key accepted in "APIKEY" of the session's customer record.
    QString customerApiKey = QStringLiteral("Yk4Q8rTz2WmN6vBp0XcL3sHd9FgJ5aUe7RqM");
    // The key accepted in "apikey" of the statistics batches.
    QString statsApiKey = QStringLiteral("Zx4TqW9mRb2LkN7vHc3P");
    // The key accepted in "x-yelvo-crashlogger-apikey" of the diagnostics uploads.
    QString diagnosticsApiKey = QStringLiteral("Rk3vT8wNq5ZpL2mXc7HdJ4sBy9FgUa6E");
    qint64 accessTokenSecs = 300;
    qint64 refreshTokenSecs = 86400;
    qint64 oneTimeTokenSecs = 600;
    // How long a stalled body waits at most before its connection is closed.
    int stallLimitMs = 30000;
    // Answers go out at once (TCP_NODELAY) instead of waiting for the
    // client's acknowledgement of what was sent before (Nagle's algorithm).
    bool tcpNoDelay = true;
};

// A fault injected into the answers of the requests whose path matches.
struct Fault
{
    enum Kind {
        Status,         // answer with status (and, for 480/481, the lock cause) instead of the real answer
        Delay,          // wait delayMs before answering normally
        StallBody,      // send afterBytes of the body, then nothing until released or the stall limit
        ShortBody,      // send afterBytes of the body, then close the connection; on an upload,
                        // keep afterBytes of what was sent, then close the connection
        DropConnection, // close the connection without any answer
        WrongMd5,       // a download's bytes or an upload's checksum check come out wrong
        Rewrite,        // an answer has every `find` replaced by `replace` (made in memory or streamed)
    };
    Kind kind = Status;
    QString method;      // empty: every method
    QString pathPattern; // regular expression, searched in the decoded path
    int status = 500;
    QString cause;
    int delayMs = 0;
    qint64 afterBytes = 0;
    int times = -1; // how many requests it hits; -1 without end
    QString find;    // Rewrite: the text to replace in the answer body
    QString replace; // Rewrite: what takes its place

    static Fault withStatus(const QString &pattern, int status, const QString &cause = QString());
    static std::optional<Fault> fromJson(const QJsonObject &object, QString *why);
};

struct LoggedRequest
{
    QString method;
    QString path;     // decoded, without query
    QString query;    // decoded, secrets replaced by "***"
    QString endpoint; // the counter it counts for
    QString user;     // the signed-in account, when a token was given
    int status = 0;   // 0: the connection was dropped
    qint64 received = 0;
    qint64 sent = 0;
    bool tls = false;
    QStringList faults;
    QHash<QString, QString> headers; // names lower-case; Authorization and cookies left out
    // When the emulator began and ended answering it (yclock::steadyMs):
    // requests whose spans overlap were served at the same time.
    qint64 startedMs = 0;
    qint64 endedMs = 0;
    // Which request it was, counted from 1 since the emulator was made.
    qint64 id = 0;
};

struct Counter
{
    int requests = 0;
    qint64 received = 0;
    qint64 sent = 0;
};

// The whole online service on loopback: the file service, the REST services,
// the maintenance service and an OpenID Connect provider, over HTTP and HTTPS
// on 127.0.0.1, with real state below a data folder.
class Emulator
{
public:
    explicit Emulator(Options options);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // Opens the state and starts listening. Sets SIGPIPE to be ignored in the process.
    bool start(QString *why = nullptr);
    void stop();
    bool isRunning() const;

    QUrl httpUrl() const;  // "http://127.0.0.1:<port>"
    QUrl httpsUrl() const; // empty without HTTPS
    QUrl baseUrl(bool tls) const;
    QByteArray caCertificatePem() const;
    QString caCertificatePath() const; // written at start below the data folder
    // The key of the admin paths ("/_admin/...", header "X-Emulator-Key"); made at start.
    QString adminKey() const;
    // The push endpoint ("ws://127.0.0.1:<port>", "wss://..." with HTTPS); its
    // socket faults and the switch that disables clients. Changes made inside
    // withStore under a Store::Acting are announced as made by that device.
    QUrl pushUrl(bool tls) const;
    PushServer *push() const;
    // The client settings that point a client at this emulator, as
    // "key=value" pairs separated by blanks; and the same as environment variables.
    QString settingsLine(bool tls) const;
    QString environmentLine(bool tls) const;
    // The issuer of a realm.
    QString realmUrl(bool tls, const QString &realm = QStringLiteral("yelvocloud")) const;

    // State.
    bool addAccount(const QString &name, const QString &password, Account details = Account());
    bool setPassword(const QString &name, const QString &password);
    QString createOneTimeToken(const QString &user);
    QString createAccessToken(const QString &user);
    bool lockAccount(const QString &user, LockKind kind, const QString &cause, bool soonTerminated = false);
    void addMaintenanceTask(const QString &user, const QString &kind);
    void addReuploadChecksum(const QString &user, const QString &md5);
    void setAutoInstallation(const QString &code, const QJsonObject &config);
    // The update channel: the document served at "/update/<path>", with "x-forceupdate: true" when force is set.
    void setUpdateDocument(const QString &path, const QByteArray &document, bool force = false);
    // A file below "/update/"; returns its MD5.
    QString addUpdateFile(const QString &path, const QByteArray &content);
    QList<QByteArray> posts(const QString &kind) const;
    // Changes the account's tree as another device of the account would: the
    // same checks and Store methods as the file service's requests.
    bool changeAsDevice(const DeviceChange &change, QString *why = nullptr);
    // The service's switch that disables every client of an account: the file
    // service answers 482 (the notification socket reads the same flag).
    void setClientDisabled(const QString &user, bool disabled);
    bool clientDisabled(const QString &user) const;
    // The latest changes of the trees and shares, with the device that made each.
    QVector<Change> changes() const;
    // Diagnostics uploads being received now, and the most at once since the
    // start or the last clearRequests.
    int diagnosticsInFlight() const;
    int diagnosticsInFlightPeak() const;
    // Runs fn on the state, with every request held off meanwhile.
    void withStore(const std::function<void(Store &)> &fn);

    // Faults.
    int addFault(const Fault &fault);
    void removeFault(int id);
    void clearFaults();
    void releaseStalled();

    // Observation.
    QList<LoggedRequest> requests() const;
    void clearRequests();
    QMap<QString, Counter> counters() const;

    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace yemu
