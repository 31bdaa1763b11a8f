#pragma once

// The client side of the shadow-copy helper link: finds the helper on the
// loopback port range over ZeroMQ and asks it for one copy at a time. Lives
// on a thread of its own (YVss::Client makes it); its slots are invoked
// queued. No ZeroMQ failure leaves the thread: each ends the request with
// the matching state.

#include "error.h"
#include "vssprotocol.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace zmq {
class context_t;
class socket_t;
} // namespace zmq

namespace YVss {

// One copy request.
struct CopyRequest
{
    int id = 0;
    int attempts = 0;     // failures so far
    QString source;       // absolute path of the locked file
    QString tempLocation; // folder chosen for the copy; empty until the request starts
    QString result;       // tempLocation + "/" + the file name of source
    qint64 size = 0;      // size of the source when the request was made
    Error error;          // the last failure once the request was given up

    // "VSS(id:%3)(attempts:%4)  %1 - %2"
    QString description() const;
};

class Requester : public QObject
{
    Q_OBJECT

public:
    Requester();
    ~Requester() override;

    // "tcp://127.0.0.1:<port>" with the port to try.
    QString endpoint() const;
    int port() const { return m_port; }

    // The port range searched (44566 to 44585). Set before the first request.
    void setPortRange(int first, int last);
    // Whether the listener on a port may be used; by default only one that
    // belongs to this process's user.
    void setListenerCheck(std::function<bool(quint16)> check);
    // How long the helper may work on a request before it is given up
    // (nominal, a limit on real work); tests shorten it.
    void setWorkTimeout(qint64 ms) { m_workTimeoutMs = ms; }
    // Ends a running request soon (any thread): discovery gives up, a work
    // request ends as unanswered.
    void cancel();

signals:
    // The current request ended with `state` (YVss::State).
    void finished(std::shared_ptr<YVss::CopyRequest> req, int state);

public slots:
    void startChecking(std::shared_ptr<YVss::CopyRequest> req);

private slots:
    void startRequestPrivate();
    void startServiceDiscovery();

private:
    void finish(int state);
    void closeSocket();
    bool newSocket();
    bool stopping() const;

    std::shared_ptr<CopyRequest> m_request;
    QStringList m_sources;
    QString m_tempLocation;
    std::unique_ptr<zmq::socket_t> m_socket;
    std::unique_ptr<zmq::context_t> m_context;
    std::atomic<int> m_port{FirstPort};
    int m_state = NoResult;
    std::atomic<int> m_firstPort{FirstPort};
    std::atomic<int> m_lastPort{LastPort};
    std::function<bool(quint16)> m_listenerCheck;
    std::atomic<qint64> m_workTimeoutMs{WorkTimeoutMs};
    std::atomic<bool> m_cancel{false};
};

void register_meta_types();

} // namespace YVss

Q_DECLARE_METATYPE(std::shared_ptr<YVss::CopyRequest>)
