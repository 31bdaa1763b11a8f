#pragma once

#include "error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslError>

#include <functional>
#include <memory>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

// A POST whose upload progress the caller watches. Deleting it releases the
// inner reply. TLS errors are logged and left to fail the transfer.
class YNetworkReply : public QObject
{
    Q_OBJECT

public:
    YNetworkReply(const QNetworkRequest &request, QNetworkReply *reply);
    ~YNetworkReply() override;

    QNetworkRequest request;
    // Read status, headers and body once finished(). Null once the reply is gone
    // (its wrapper was released first).
    QPointer<QNetworkReply> reply;
    QString url;

signals:
    void uploadProgress(qint64 sent, qint64 total);
    void finished();

public slots:
    void sslErrors(const QList<QSslError> &errors);
};

// The object through which a component sends its HTTP and HTTPS requests; one
// per component, used only on the thread that made it. It adds to Qt's
// manager:
// - a watchdog: it tracks the replies alive, notices a manager that fell into
//   Qt's "Network access is disabled" state, and puts a fresh manager in its
//   place once no tracked reply is left;
// - the pinned-bundle check of every encrypted connection (sslverify); a
//   chain that fails it aborts the reply, which then reads as
//   Error::SSLError (ssl_error);
// - YNetworkReply for POSTs whose upload progress is watched.
// The caller sets every header and releases each returned reply with deleteLater().
class YNetworkAccessManager : public QObject
{
    Q_OBJECT

public:
    // Makes a fresh Qt manager at start and for every replacement; a plain
    // QNetworkAccessManager when not given.
    using ManagerFactory = std::function<QNetworkAccessManager *()>;

    YNetworkAccessManager();
    explicit YNetworkAccessManager(ManagerFactory factory);
    ~YNetworkAccessManager() override;

    QNetworkReply *get(const QNetworkRequest &request);
    QNetworkReply *post(const QNetworkRequest &request, const QByteArray &body);
    // The device must stay open until the reply has finished.
    QNetworkReply *post_device(const QNetworkRequest &request, QIODevice *body);
    YNetworkReply *post_tracked(const QNetworkRequest &request, const QByteArray &body);
    YNetworkReply *post_tracked_device(const QNetworkRequest &request, QIODevice *body);

    // From now on every request of every wrapper fails at once with "Network
    // access is disabled", and stuck managers are no longer replaced. Nothing
    // clears it.
    static void disable_network();
    static bool network_disabled();

    // "<address>:<url>", the key of a tracked reply.
    static QByteArray reply_key(QNetworkReply *reply);
    // Error::SSLError when the reply failed its TLS handshake or was stopped
    // because its certificate chain is not in the pinned bundle; else code 0.
    static Error ssl_error(QNetworkReply *reply);

    // Connections to this domain or its sub-domains skip the pinned-bundle
    // check (the crash-report service). Empty: none do.
    static void setCrashReportDomain(const QString &domain);
    static QString crashReportDomain();

    // Small requests and their answers go without waiting for delayed
    // acknowledgements: once a POST's body is sent, the connections to its
    // port get Nagle's algorithm turned off and acknowledge at once
    // (platform::lowDelayOnConnectionsTo), so that the answer's rest is not
    // held back and the next request on them sends its body at once. Set
    // before the requests; off by default.
    void setLowDelay(bool on) { m_lowDelay = on; }
    bool lowDelay() const { return m_lowDelay; }

    int trackedCount() const { return m_replies.size(); }
    bool isStuck() const { return m_stuck; }
    QNetworkAccessManager *manager() const { return m_manager.get(); }

public slots:
    void encrypted(QNetworkReply *reply);
    void finished();

private:
    void replace_if_stuck();
    void track(QNetworkReply *reply);
    void connectManager();
    // Every request: the disabled gate, the stuck check, then send and track.
    QNetworkReply *send(const QNetworkRequest &request, bool isGet,
                        const std::function<QNetworkReply *(QNetworkAccessManager &)> &send);

    ManagerFactory m_factory;
    std::shared_ptr<QNetworkAccessManager> m_manager;
    // Guarded: once the network is disabled, entries stay after their reply is gone.
    QMap<QByteArray, QPointer<QNetworkReply>> m_replies;
    bool m_stuck = false;
    bool m_lowDelay = false;
};
