#pragma once

#include "exceptionmanager.h"

#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class YNetworkAccessManager;
namespace yauth {
class store;
class error;
} // namespace yauth

// What a handler is offered: the kind of fault and, for some kinds, its data.
class ExceptionData
{
public:
    explicit ExceptionData(int type) : type(type) {}
    virtual ~ExceptionData() = default;
    int type = 0; // 1 authentication data, 2 server-connection data
};

class AuthExceptionData : public ExceptionData
{
public:
    AuthExceptionData() : ExceptionData(1) {}
};

class ServerConnectionExceptionData : public ExceptionData
{
public:
    explicit ServerConnectionExceptionData(bool detail = false) : ExceptionData(2), detail(detail) {}
    bool detail = false;
};

class Exception
{
public:
    enum Type { None = 0, Authentication = 1, AccountLocked = 2, Server = 3, NetworkDown = 4 };
    explicit Exception(int type = None) : type(type) {}
    virtual ~Exception() { delete data; }
    Exception(const Exception &) = delete;
    Exception &operator=(const Exception &) = delete;

    int type = None;
    ExceptionData *data = nullptr; // owned
};

class AuthException : public Exception
{
public:
    AuthException() : Exception(Authentication) { data = new AuthExceptionData; }
};

class AccountLockedException : public Exception
{
public:
    AccountLockedException() : Exception(AccountLocked) {}
};

class ServerException : public Exception
{
public:
    explicit ServerException(bool detail = false) : Exception(Server) { data = new ServerConnectionExceptionData(detail); }
};

class NetworkDownException : public Exception
{
public:
    NetworkDownException() : Exception(NetworkDown) {}
};

// A handler of one kind of fault that needs more than a retry.
class ExceptionHandler : public QObject
{
    Q_OBJECT

public:
    enum ExceptionOutcome {
        ExceptionOutcomeResolved = 0,
        ExceptionOutcomeFailed = 2,
        ExceptionOutcomeReset = 3,
        ExceptionOutcomeNewUser = 4,
    };
    Q_ENUM(ExceptionOutcome)

    explicit ExceptionHandler(QObject *parent = nullptr);
    ExceptionHandler(const QString &name, QObject *parent);

    QString name;

    virtual bool canHandle(Exception *exception) = 0;
    virtual void handle(Exception *exception) = 0;
    virtual bool isHandling(int type) = 0;

signals:
    void outcome(ExceptionHandler::ExceptionOutcome outcome = ExceptionOutcomeResolved);
};

class AuthErrorExceptionHandler : public ExceptionHandler
{
    Q_OBJECT

public:
    explicit AuthErrorExceptionHandler(QObject *parent = nullptr);
    bool canHandle(Exception *exception) override;
    void handle(Exception *exception) override;
    bool isHandling(int type) override;

public slots:
    void get_new_password(std::shared_ptr<yauth::error> err);

private:
    std::shared_ptr<yauth::store> store;
    bool handling = false;
};

class ServerConnectionErrorExceptionHandler : public ExceptionHandler
{
    Q_OBJECT

public:
    explicit ServerConnectionErrorExceptionHandler(QObject *parent = nullptr);
    bool canHandle(Exception *) override { return false; }
    void handle(Exception *exception) override;
    bool isHandling(int) override { return false; }

private:
    Exception *current = nullptr;
};

// The outcome of one blocking TCP probe.
struct PingResult
{
    bool ok = false;
    QString error;
};
PingResult ping(const char *address, unsigned short port);

class NetworkDownExceptionHandler : public ExceptionHandler
{
    Q_OBJECT

public:
    struct Pong
    {
        int id = 0;
        bool ok = false;
    };
    struct Ping
    {
        int id = 0;
        QFuture<Pong> future;
    };

    explicit NetworkDownExceptionHandler(QObject *parent = nullptr);
    bool canHandle(Exception *exception) override;
    void handle(Exception *exception) override;
    bool isHandling(int type) override;

    // The probe's target (loopback in tests); by default a public web server.
    void setPingTarget(const QByteArray &address, unsigned short port);

public slots:
    void start_ping();
    void resultReadyAt(int idx);

private:
    void timerStep();

    Exception *current = nullptr;
    QFutureWatcher<Pong> *watcher = nullptr;
    int lastPingId = 0;
    QTimer *timer = nullptr;
    QHash<int, Ping> pings;
    QByteArray m_address = "1.1.1.1";
    unsigned short m_port = 80;
};

class AccountLockedExceptionHandler : public ExceptionHandler
{
    Q_OBJECT

public:
    explicit AccountLockedExceptionHandler(QObject *parent = nullptr);
    ~AccountLockedExceptionHandler() override;
    bool canHandle(Exception *exception) override;
    void handle(Exception *exception) override;
    bool isHandling(int type) override;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    std::shared_ptr<YNetworkAccessManager> networkAccess;
    QPointer<QObject> task;
    int timerId = -1;
};

// The registry of handlers kept by the application object: named handlers and
// one default. Registering connects the handler's outcome to emergencyOutcome.
class ExceptionHandlerRegistry : public QObject
{
    Q_OBJECT

public:
    explicit ExceptionHandlerRegistry(QObject *parent = nullptr);

    void addExceptionHandler(const QString &name, ExceptionHandler *handler);
    QHash<QString, ExceptionHandler *> handlers() const { return m_handlers; }
    ExceptionHandler *defaultHandler() const { return m_default; }

    // Makes the four standard handlers (children of parent) and registers them.
    void createStandardHandlers(QObject *parent);

    // Turns a description into an exception and offers it to the handlers;
    // returns the exception (owned by the caller; no handler frees it).
    std::unique_ptr<Exception> processException(const ExceptionManager::ExceptionInfo &info);

public slots:
    void emergencyOutcome(ExceptionHandler::ExceptionOutcome outcome);

private:
    QHash<QString, ExceptionHandler *> m_handlers;
    ExceptionHandler *m_default = nullptr;
};

Q_DECLARE_METATYPE(ExceptionHandler::ExceptionOutcome)
