/*
 * Recovers from faults that need more than a retry. The registry turns a fault description into an
 * Exception and gives it to the first handler whose canHandle accepts it, or else to the default
 * one. Handlers work asynchronously: handle() starts a sign-in, a TCP probe or a polling timer and
 * returns, and the result comes later through the outcome signal, which the registry connects when
 * a handler is added. The handlers keep their progress in members such as timers and the table of
 * open probes, and isHandling reads from these.
 */
#include "exceptionhandlers.h"

#include "accountinfo.h"
#include "applicationstate.h"
#include "clock.h"
#include "generictasks.h"
#include "logging.h"
#include "ynetworkaccessmanager.h"
#include "yauth.h"
#include "yftptypes.h"
#include "yftpxml.h"
#include "ywsettings.h"

#include <QThread>
#include <QThreadPool>
#include <QTimerEvent>
#include <QXmlStreamReader>
#include <QtConcurrent>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cxx/logger.h>

namespace {

log4cxx::LoggerPtr named(const char *name)
{
    return log4cxx::Logger::getLogger(name);
}

} // namespace

ExceptionHandler::ExceptionHandler(QObject *parent) : QObject(parent), name(QStringLiteral("ExceptionHandler"))
{
    // The function-local static makes the registration run once, however many handlers are built.
    // The name is fully qualified, as in the signal's declaration, because queued connections look
    // argument types up by name.
    static const int registered = qRegisterMetaType<ExceptionHandler::ExceptionOutcome>(
        "ExceptionHandler::ExceptionOutcome");
    Q_UNUSED(registered);
}

ExceptionHandler::ExceptionHandler(const QString &name, QObject *parent) : ExceptionHandler(parent)
{
    this->name = name;
}

// --- sign-in refused ---------------------------------------------------------

AuthErrorExceptionHandler::AuthErrorExceptionHandler(QObject *parent)
    : ExceptionHandler(QStringLiteral("AuthErrorExceptionHandler"), parent), store(yauth::make_store())
{
}

bool AuthErrorExceptionHandler::canHandle(Exception *exception)
{
    return exception && exception->type == Exception::Authentication;
}

bool AuthErrorExceptionHandler::isHandling(int type)
{
    return type == Exception::Authentication && handling;
}

void AuthErrorExceptionHandler::handle(Exception *exception)
{
    static const auto logger = named("AEEH");
    YLOG_TRACE(logger, "Handling AuthErrorException exception %1", exception ? exception->type : -1);
    // Before set-up is complete there is no finished account to sign in again, so the fault is
    // dropped without an outcome.
    if (!exception || exception->type != Exception::Authentication || !YWSettings::instance()->isSetupCompleted()
        || !store)
        return;
    handling = true;
    // The store may answer after this handler is gone; the QPointer turns null then and the
    // callback does nothing.
    QPointer<AuthErrorExceptionHandler> self(this);
    store->authentication_required([self](std::shared_ptr<yauth::token>, std::shared_ptr<yauth::error> err) {
        if (!self)
            return;
        // A null error object counts as a failure here, not as success.
        if (err && err->ok())
            emit self->outcome(ExceptionOutcomeResolved);
        else
            QMetaObject::invokeMethod(self, [self, err] { if (self) self->get_new_password(err); },
                                      Qt::QueuedConnection);
    });
}

void AuthErrorExceptionHandler::get_new_password(std::shared_ptr<yauth::error> err)
{
    static const auto logger = named("AEEH");
    // Checked again because this runs from the queue, some time after handle() made the same test.
    if (!YWSettings::instance()->isSetupCompleted())
        return;
    // Signing in again needs the user; the sign-in window takes it from here.
    YLOG_WARN(logger, "Unable to login: %1", err ? err->message() : QString());
    emit outcome(ExceptionOutcomeFailed);
}

// --- server connection ---------------------------------------------------------

ServerConnectionErrorExceptionHandler::ServerConnectionErrorExceptionHandler(QObject *parent)
    : ExceptionHandler(QStringLiteral("ServerConnectionErrorExceptionHandler"), parent)
{
}

// Since canHandle answers false in this class, processException does not pick this handler from
// the named ones; a Server exception goes on to the default handler, if one is set.
void ServerConnectionErrorExceptionHandler::handle(Exception *exception)
{
    static const auto logger = named("SCEEH");
    YLOG_TRACE(logger, "Handling ServerConnectionErrorException exception");
    current = exception;
}

// --- network down -------------------------------------------------------------

PingResult ping(const char *address, unsigned short port)
{
    PingResult result;
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        result.error = QStringLiteral("socket() fail%1").arg(errno);
        return result;
    }
    // The message is built before close(), which could overwrite errno.
    auto fail = [&](const char *what) {
        result.error = QStringLiteral("%1 fail%2").arg(QLatin1String(what)).arg(errno);
        ::close(sock);
        return result;
    };
    // Five seconds for each blocking step, set before connect() because on Linux the send timeout
    // bounds that call too. A silent host therefore fails the probe after about 5 s and does not
    // hold the thread for the system's much longer connect timeout.
    timeval timeout{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // Takes dotted IPv4 text only. A host name makes inet_pton return 0 and ends the probe, so no
    // name lookup takes place.
    if (::inet_pton(AF_INET, address, &target.sin_addr) != 1)
        return fail("connect()");
    if (::connect(sock, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0)
        return fail("connect()");
    const QByteArray request = QByteArray("GET index.html HTTP/1.1\r\nHost: ") + address
                               + "\r\nUser-Agent: yelvo-ping\r\n\r\n";
    // MSG_NOSIGNAL makes a connection closed by the peer come back as an error; without it SIGPIPE
    // would by default end the process.
    if (::send(sock, request.constData(), size_t(request.size()), MSG_NOSIGNAL) < 0)
        return fail("send()");
    // Closes only the sending side, which tells the server that the request is complete while the
    // reply can still be read.
    if (::shutdown(sock, SHUT_WR) != 0)
        return fail("shutdown(sock, SD_SEND)");
    char buffer[512];
    if (::recv(sock, buffer, sizeof buffer, 0) < 0)
        return fail("recv()");
    ::close(sock);
    result.ok = true;
    return result;
}

NetworkDownExceptionHandler::NetworkDownExceptionHandler(QObject *parent)
    : ExceptionHandler(QStringLiteral("NetworkDownExceptionHandler"), parent),
      watcher(new QFutureWatcher<Pong>(this)), timer(new QTimer(this))
{
    // Changes the pool shared by the whole process, not one of this handler's own. Probes block
    // their thread while waiting, so the limit is above the core count: 8 cores give 16 threads.
    QThreadPool::globalInstance()->setMaxThreadCount(2 * QThread::idealThreadCount());
    connect(watcher, &QFutureWatcherBase::resultReadyAt, this, &NetworkDownExceptionHandler::resultReadyAt);
    yclock::setInterval(timer, 10000);
    connect(timer, &QTimer::timeout, this, &NetworkDownExceptionHandler::timerStep);
}

void NetworkDownExceptionHandler::setPingTarget(const QByteArray &address, unsigned short port)
{
    m_address = address;
    m_port = port;
}

bool NetworkDownExceptionHandler::canHandle(Exception *exception)
{
    return exception && exception->type == Exception::NetworkDown;
}

bool NetworkDownExceptionHandler::isHandling(int type)
{
    return type == Exception::NetworkDown && timer->isActive();
}

// Starts the first probe and a 10 s timer. For example, if probe 1 fails at 2 s, probe 2 starts at
// 7 s; if that one is still open at the 10 s tick, probe 3 starts beside it. This goes on until a
// probe succeeds.
void NetworkDownExceptionHandler::handle(Exception *exception)
{
    static const auto logger = named("NDEH");
    if (!pings.isEmpty()) {
        YLOG_WARN(logger, "Already handling");
        return;
    }
    YLOG_TRACE(logger, "Handling NetworkDownErrorException exception");
    current = exception;
    start_ping();
    yclock::start(timer, 10000);
}

void NetworkDownExceptionHandler::start_ping()
{
    const int id = ++lastPingId;
    // The worker gets its own copies, so it touches no member from the pool thread, and a later
    // setPingTarget affects only the probes started after it.
    const QByteArray address = m_address;
    const unsigned short port = m_port;
    Ping p;
    p.id = id;
    p.future = QtConcurrent::run([id, address, port] { return Pong{id, ping(address.constData(), port).ok}; });
    pings.insert(id, p);
    // The watcher follows one future at a time, so from here on it reports the newest probe.
    watcher->setFuture(p.future);
}

void NetworkDownExceptionHandler::timerStep()
{
    // An empty table means the last probe failed and its 5 s retry is already pending, so the tick
    // adds nothing.
    if (!pings.isEmpty())
        start_ping();
}

void NetworkDownExceptionHandler::resultReadyAt(int idx)
{
    static const auto logger = named("NDEH");
    const Pong pong = watcher->resultAt(idx);
    // Ids tell probes apart: a success clears the table, and a pong whose id is no longer there is
    // ignored.
    if (!pings.contains(pong.id)) {
        YLOG_TRACE(logger, "No such ping for pong %1", pong.id);
        return;
    }
    if (!pong.ok) {
        pings.remove(pong.id);
        QPointer<NetworkDownExceptionHandler> self(this);
        yclock::singleShot(5000, this, [self] { if (self) self->start_ping(); });
        return;
    }
    // One success ends the whole round: no more ticks, and the open probes are forgotten. The
    // outcome follows 5 s later, and isHandling already answers false during that wait.
    timer->stop();
    pings.clear();
    YLOG_TRACE(logger, "[%1]Pong", pong.id);
    yclock::singleShot(5000, this, [this] { emit outcome(ExceptionOutcomeResolved); });
}

// --- account locked -------------------------------------------------------------

AccountLockedExceptionHandler::AccountLockedExceptionHandler(QObject *parent)
    : ExceptionHandler(parent), networkAccess(std::make_shared<YNetworkAccessManager>())
{
}

AccountLockedExceptionHandler::~AccountLockedExceptionHandler()
{
    // The request is created without a parent, so it is deleted here, while the network manager it
    // uses still exists; members are destroyed only after this body. A null pointer is harmless to
    // delete.
    delete task.data();
}

bool AccountLockedExceptionHandler::canHandle(Exception *exception)
{
    return exception && exception->type == Exception::AccountLocked;
}

bool AccountLockedExceptionHandler::isHandling(int type)
{
    return type == Exception::AccountLocked && timerId > 0;
}

void AccountLockedExceptionHandler::handle(Exception *)
{
    static const auto logger = named("ALEH");
    YLOG_TRACE(logger, "Account locked handler called");
    Yelvo::ApplicationState::setAccountLocked(true);
    // A repeated fault keeps the running timer. Both -1, the idle value, and 0, which startTimer
    // returns on failure, allow a new start.
    if (timerId <= 0)
        timerId = startTimer(yclock::realMs(30000));
}

void AccountLockedExceptionHandler::timerEvent(QTimerEvent *event)
{
    static const auto logger = named("ALEH");
    // Skips the tick while the previous request object still exists, so requests do not pile up
    // when the server takes longer than one interval. The QPointer clears itself once deleteLater
    // has taken effect.
    if (event->timerId() != timerId || task)
        return;
    const Yelvo::AccountInfo account = Yelvo::ApplicationState::accountInfo();
    auto *get = new Yftp::GetTask(account.userName, networkAccess.get());
    task = get;
    connect(get, &Yftp::NetworkRequest::finished, this, [this, get](int) {
        get->deleteLater();
        // On each early return the timer keeps running, so the next tick asks again.
        if (get->error().code() != 0)
            return;
        QXmlStreamReader reader(get->data());
        Error err;
        // Moves past the XML declaration and comments to the root element, where readUser begins.
        while (!reader.atEnd() && !reader.isStartElement())
            reader.readNext();
        const Yftp::User user = Yftp::readUser(reader, &err);
        if (err.code() != 0 || user.lockError.code() != 0)
            return;
        // Read afresh and not taken from the copy made before the request, since the account may
        // have changed while it ran.
        Yelvo::AccountInfo info = Yelvo::ApplicationState::accountInfo();
        Yftp::updateAccountInfo(info, user);
        Yelvo::ApplicationState::publishAccountInfo(info);
        Yelvo::ApplicationState::setAccountLocked(false);
        if (timerId > 0)
            killTimer(timerId);
        timerId = -1;
        emit outcome(ExceptionOutcomeResolved);
    });
    const Error started = get->startAndReport();
    if (started.code() != 0)
        YLOG_ERROR(logger, "Unable to start lock-resolve-task: %1", started.message());
}

// --- registry -----------------------------------------------------------------

ExceptionHandlerRegistry::ExceptionHandlerRegistry(QObject *parent) : QObject(parent) {}

// The name "default" fills a separate slot that handlers() does not list. The registry takes no
// ownership. Adding a name again replaces the entry, but the earlier handler's outcome stays
// connected.
void ExceptionHandlerRegistry::addExceptionHandler(const QString &name, ExceptionHandler *handler)
{
    if (!handler)
        return;
    if (name == QLatin1String("default"))
        m_default = handler;
    else
        m_handlers.insert(name, handler);
    connect(handler, &ExceptionHandler::outcome, this, &ExceptionHandlerRegistry::emergencyOutcome);
}

void ExceptionHandlerRegistry::createStandardHandlers(QObject *parent)
{
    addExceptionHandler(QStringLiteral("authError"), new AuthErrorExceptionHandler(parent));
    addExceptionHandler(QStringLiteral("serverConnectionError"), new ServerConnectionErrorExceptionHandler(parent));
    addExceptionHandler(QStringLiteral("networkDownError"), new NetworkDownExceptionHandler(parent));
    addExceptionHandler(QStringLiteral("accountLockedError"), new AccountLockedExceptionHandler(parent));
}

std::unique_ptr<Exception> ExceptionHandlerRegistry::processException(const ExceptionManager::ExceptionInfo &info)
{
    static const auto logger = named("YW");
    YLOG_TRACE(logger, "Processing exception: %1", ExceptionManager::exception_info_name(info.type));
    std::unique_ptr<Exception> exception;
    switch (info.type) {
    case ExceptionManager::ExceptionInfoAuthenticationError: exception = std::make_unique<AuthException>(); break;
    case ExceptionManager::ExceptionInfoAccountLocked: exception = std::make_unique<AccountLockedException>(); break;
    case ExceptionManager::ExceptionInfoServerConnectionError:
        exception = std::make_unique<ServerException>(info.detail.toBool());
        break;
    case ExceptionManager::ExceptionInfoNetworkDownError: exception = std::make_unique<NetworkDownException>(); break;
    // Kinds without a case, such as a deleted device, become type None, which the standard
    // handlers refuse, so they reach the default handler if one is set.
    default: exception = std::make_unique<Exception>(Exception::None); break;
    }
    // QHash has no fixed order, so the outcome is predictable only while no two handlers accept
    // the same type.
    for (auto it = m_handlers.cbegin(); it != m_handlers.cend(); ++it) {
        if (it.value()->canHandle(exception.get())) {
            YLOG_TRACE(logger, "handler %1 can take care of this exception", it.value()->name);
            it.value()->handle(exception.get());
            return exception;
        }
    }
    if (m_default) {
        YLOG_TRACE(logger, "Using the default handler");
        m_default->handle(exception.get());
    }
    return exception;
}

void ExceptionHandlerRegistry::emergencyOutcome(ExceptionHandler::ExceptionOutcome) {}
