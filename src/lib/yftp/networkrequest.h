#pragma once

#include "clock.h"
#include "error.h"
#include "requesturl.h"
#include "formbody.h"
#include "serverpath.h"
#include "statusrules.h"
#include "yftpxml.h"
#include "yftptypes.h"

#include <QElapsedTimer>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslError>

#include <functional>

class QIODevice;
class QTimer;
class YNetworkAccessManager;

namespace Yftp {

class DownloadRateController;

// Base of every request to the file service. A request kind builds its
// address and body, sends through one of the send operations from its start(),
// and reads a successful answer in parseData(). The base fetches the bearer
// token before each send, attaches the reply, watches the idle time-out,
// classifies the answer into an Error, decides on retries, logs the exchange
// and reports finished(id) exactly once, always through the event loop.
//
// A request kind sees a small protected API: building requests, the send
// operations, setError()/errorText(), finish(), the time-out, retries and the
// body-size cap. The state itself is private to the base.
//
// A request lives and is used on the thread that created it.
class NetworkRequest : public QObject
{
    Q_OBJECT

public:
    // How the body is delivered: all at the end, everything available on each
    // readyRead (the kind connects it itself), or rate-controlled reads.
    enum RequestKind { WholeAnswer = 0, ReadAvailable = 1, RateControlled = 2 };

    NetworkRequest(ServerPath root, YNetworkAccessManager *networkAccess, QObject *parent = nullptr,
                   int kind = WholeAnswer, DownloadRateController *rateController = nullptr);
    ~NetworkRequest() override;

    virtual QString description() const = 0;
    virtual Error start() = 0;
    // start(), and when it fails: the error is kept and finished(id) follows
    // through the event loop, after the caller had the chance to connect.
    Error startAndReport();
    virtual QStringHash metadata() const;
    virtual QString localPath() const;
    // The answer body of kinds that keep it; empty in the base.
    virtual QByteArray data() const;

    int id() const { return m_id; }
    void setId(int id) { m_id = id; }
    Error error() const { return m_error; }
    int httpStatus() const { return m_httpStatus; }
    ServerError serverError() const { return m_serverError; }
    QHash<QString, QString> replyHeaders() const { return m_replyHeaders; }
    QString xId() const { return m_xId; }
    int attempts() const { return m_attempts; }
    bool isFinished() const { return m_isFinished; }
    bool isAborted() const { return m_aborted; }
    int kind() const { return m_kind; }
    int maxRetries() const { return m_maxRetries; }
    // The largest answer body a kind accepts (0: no limit). Kinds that read
    // the answer whole (WholeAnswer) default to DefaultMaxBodySize; a larger
    // answer is stopped as it arrives and fails with a clear error.
    qint64 maxBodySize() const { return m_maxBodySize; }
    static constexpr qint64 DefaultMaxBodySize = 32 * 1024 * 1024;
    // The largest piece of a body handed to addData at once.
    static constexpr qint64 PieceSize = 256 * 1024;

    // Idle time-out in seconds, a limit on real work (yclock::limitMs); values below 1
    // are ignored.
    void setTimeout(int seconds);
    void restartIdleClock();

    // Process-wide request settings (see requesturl.h).
    static void setHostTable(const HostTable &table) { Yftp::setHostTable(table); }
    static void setUserAgent(const QByteArray &agent) { Yftp::setUserAgent(agent); }
    static void setDefaultDeviceName(const QByteArray &name) { Yftp::setDefaultDeviceName(name); }
    static QString userAgent() { return QString::fromUtf8(Yftp::userAgent()); }

public slots:
    virtual void abort();

signals:
    void streamed(QByteArray data);
    void progress(qint64 sofar, qint64 total);
    void finished(int id);

protected:
    QNetworkRequest createRequest(const QString &path, const QStringHash &query, bool underServicePath);
    QNetworkRequest createRequest(const QString &path, bool underServicePath = true)
    {
        return createRequest(path, QStringHash(), underServicePath);
    }
    // The common headers for url, with the root's device name and a fresh X-ID.
    QNetworkRequest buildRequest(const QUrl &url);
    QNetworkRequest makeRequest(const QString &path, const QStringHash &params, bool underServicePath)
    {
        return createRequest(path, params, underServicePath);
    }

    virtual void handleError();
    virtual void parseData(const QByteArray &data) = 0;
    virtual void addData(const QByteArray &data);
    virtual bool retry();
    virtual void resetForRetry();
    virtual void stalled();
    // How many more body bytes the kind's sink takes now (RateControlled).
    // At 0 the body is left in the reply, whose bounded buffer then holds
    // the sender back; the sink calls readyRead() again once it has room.
    virtual qint64 sinkRoom();

    // Send operations. The token is fetched first (except getWithoutToken);
    // later failures end the request through finish().
    Error get(const QNetworkRequest &r);
    Error getWithoutToken(const QNetworkRequest &r);
    Error sendAuthorized(const QNetworkRequest &r) { return get(r); }
    Error sendPlain(const QNetworkRequest &r) { return getWithoutToken(r); }
    // A form POST: the body as given, or the items through the one form encoder.
    Error postForm(const QNetworkRequest &r, const QByteArray &body);
    Error postForm(const QNetworkRequest &r, const FormItems &items) { return postForm(r, encodeFormBody(items)); }
    Error postData(const QNetworkRequest &r, const QString &contentType, const QByteArray &body);
    Error postDevice(const QNetworkRequest &r, QIODevice *body, std::function<void(Error)> sent);

    Error setError(const Error &e);
    Error setError(int code);
    Error errorText(const ServerError &e, const QString &url);
    void finish();

    void setMaxRetries(int retries) { m_maxRetries = retries; }
    void setMaxBodySize(qint64 bytes) { m_maxBodySize = bytes > 0 ? bytes : 0; }
    // The most body bytes the network layer holds for a GET of this request
    // before it stops reading from the socket (0: no limit). It is applied
    // as the reply is made: Qt's count of what it may hold starts at the
    // first byte only then, and a limit set once data flows lets everything
    // received before it pile up ahead of the reader again.
    void setReadBufferLimit(qint64 bytes) { m_readBufferLimit = bytes > 0 ? bytes : 0; }
    qint64 readBufferLimit() const { return m_readBufferLimit; }
    // The request as last sent (the token applied).
    const QNetworkRequest &sentRequest() const { return request; }
    const ServerPath &root() const { return m_root; }
    DownloadRateController *rateController() const { return m_rateController; }
    // The reply in flight, for a ReadAvailable kind that connects its readyRead itself.
    QNetworkReply *currentReply() const { return m_reply.data(); }

protected slots:
    // Kind 2 is connected by send(); a kind 1 request connects its reply's readyRead here itself.
    void readyRead();

private:
    // Reads up to bytes of the body and hands them to addData in pieces of
    // at most PieceSize.
    void takePieces(qint64 bytes);

private slots:
    void networkFinished();
    void sslerror(const QList<QSslError> &errors);
    void progress_update(qint64 sofar, qint64 total);
    void timeoutTick();

private:
    Error send(QNetworkReply *reply);
    void checkBodySize(qint64 received);
    // Bounds a new GET reply's read buffer: the rate controller's small
    // buffer while a download rate is set, else readBufferLimit().
    void limitReadBuffer(QNetworkReply *reply) const;

    QNetworkRequest request;
    QHash<QString, QString> m_replyHeaders;
    Error m_error;
    ServerError m_serverError;
    int m_kind = WholeAnswer;
    int m_httpStatus = 0;
    int m_timeoutSeconds = 0;
    QTimer *m_timeoutTimer = nullptr;
    QElapsedTimer m_idleClock; // real time: the idle time-out is a limit on real work
    yclock::Stopwatch m_sendClock;
    int m_attempts = 0;
    int m_maxRetries = 0;
    int m_id = 0;
    bool m_isFinished = false;
    QString m_xId;
    DownloadRateController *m_rateController = nullptr;
    bool m_timedOut = false;
    bool m_aborted = false;
    // Guarded: the reply goes with its wrapper when an owner releases that first.
    QPointer<QNetworkReply> m_reply;
    YNetworkAccessManager *m_networkAccess = nullptr;
    ServerPath m_root;
    bool m_sent = false;
    bool m_replyHandled = false;
    bool m_waitingForToken = false;
    qint64 m_maxBodySize = 0;
    qint64 m_readBufferLimit = 0;
    bool m_bodyTooLarge = false;

    enum class Method { Get, Post, PostDevice };
    void sendWithToken(Method method, const QByteArray &body, QIODevice *device, std::function<void(Error)> sent);
    void replyGone();
    void classify(QNetworkReply *reply, const QByteArray &body);
    void logExchange(QNetworkReply *reply);
};

// Reads the service's XML error document; code 0 and empty texts when the body is none.
ServerError readServerError(const QByteArray &body);

} // namespace Yftp
