#pragma once

// One upload attempt of one file: a sign-in token, the allocate request, and
// when the service asks for the bytes, the data request from the service's
// resume position through the paced upload device. The outcome goes once to
// the completion, on the thread the instance lives on (the upload thread).
//
// With a data gate set, the instance holds its allocation until the gate lets
// it send: the engine allocates the next file while another file's bytes are
// on the wire, and still sends no more files' bytes at once than it allows.

#include "error.h"
#include "uploaddata.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class YNetworkAccessManager;
class YNetworkReply;

namespace yauth {
class store;
class token;
class error;
} // namespace yauth

namespace Yftp {
class UploadDevice;
}

namespace yupl {

class uploadobserver;

// The error document of a failed answer: {"message", "x-id", "cause", "code"}.
struct uploaderror
{
    QString message;
    QString xid;
    QString cause;
    int code = 0;

    // Missing keys give empty texts and code 0; a body that is not a JSON
    // object gives an empty record.
    static std::shared_ptr<uploaderror> from_json(const QByteArray &body);
};

// How a failed answer of either request becomes an Error. `aborted` is
// whether the instance was aborted; `body` the rest of the answer.
Error classify_upload_error(bool aborted, QNetworkReply::NetworkError network, const QString &networkText, int status,
                            const QByteArray &body);

class uploadinstance : public QObject
{
    Q_OBJECT

public:
    using completion_func = std::function<void(std::shared_ptr<uploadrequest>, Error)>;
    using decorate_func = std::function<void(QNetworkRequest &)>;
    // Called when the instance holds an allocation and waits to send its
    // bytes (send_held_data() lets it). Never called for an instance that
    // allocates only.
    using data_gate_func = std::function<void(uploadinstance *)>;

    static constexpr qint64 DefaultTimeoutSecs = 60;
    static constexpr int StallCheckMs = 2000;
    // Bodies up to this size are read whole before the data request and go
    // with it in one piece, when the rate controller grants them at once.
    static constexpr qint64 WholeBodyBytes = 64 * 1024;

    uploadinstance(std::shared_ptr<uploadrequest> request, std::shared_ptr<YNetworkAccessManager> network,
                   std::shared_ptr<uploadobserver> observer, std::shared_ptr<yauth::store> store, decorate_func decorate,
                   QString allocate_url);
    ~uploadinstance() override;

    // Asks for a token; everything else follows from the answers.
    void start(completion_func completion);
    // Stops the upload; the completion still runs (Error::Cancelled, or
    // Error::Timeout when the stall timer stopped it).
    void abort();

    // Only the allocate request: an answer that asks for the bytes counts as
    // success (the engine's probe of a service it could not reach).
    void set_allocate_only(bool only) { m_allocateOnly = only; }
    void set_data_gate(data_gate_func gate) { m_dataGate = std::move(gate); }
    // Sends the bytes of the allocation the instance holds (nothing when it holds none).
    void send_held_data();
    bool holds_allocation() const { return bool(m_heldAllocation); }

    std::shared_ptr<uploadrequest> request() const { return m_request; }
    QString request_id() const { return m_requestId; }
    qint64 timeout_secs() const { return m_timeout; }

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void progress(qlonglong completed, qlonglong total);
    void finishedRequest();

private:
    void token_answer(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> error);
    void send_allocate();
    void allocate_answer();
    void send_data(std::shared_ptr<allocation> alloc);
    void data_answer();
    void set_common_headers(QNetworkRequest &request);
    void finish(Error error, YNetworkReply *reply = nullptr);
    Error canceled_or_classified(QNetworkReply *reply, int status, const QByteArray &body);
    QString progress_text() const;

    std::shared_ptr<uploadrequest> m_request;
    std::shared_ptr<YNetworkAccessManager> m_network;
    std::shared_ptr<uploadobserver> m_observer;
    std::shared_ptr<yauth::store> m_store;
    completion_func m_completion = [](std::shared_ptr<uploadrequest>, Error) {};
    decorate_func m_decorate;
    std::shared_ptr<Yftp::UploadDevice> m_device;
    bool m_aborted = false;
    bool m_allocateOnly = false;
    bool m_timedOut = false;
    bool m_finishing = false;
    YNetworkReply *m_reply = nullptr;
    Error m_result;
    int m_stallTimer = -1;
    qint64 m_timeout = DefaultTimeoutSecs;
    qint64 m_lastActivity = 0; // real milliseconds, steady clock
    qint64 m_startOffset = 0;
    qint64 m_sent = 0;
    QString m_allocateUrl;
    QString m_requestId;
    std::shared_ptr<yauth::token> m_token;
    qint64 m_sendStartMs = 0;
    QMetaObject::Connection m_progressConnection;
    data_gate_func m_dataGate;
    std::shared_ptr<allocation> m_heldAllocation;
};

} // namespace yupl
