/*
 * Gathers fault reports from direct calls and from queued messages, and lets each distinct fault
 * through once. A report goes to queueOnce, which remembers it in m_reported; a new fault is
 * logged and emitted as stopManagers, a repeat leaves at most a trace line. Until clearQueued
 * empties that record, the same fault stays quiet, so it has to be called before a fault can be
 * announced again. The locked state is tracked apart from this and published only when it changes.
 */
#include "exceptionmanager.h"

#include "logging.h"
#include "message.h"
#include "peermessages.h"

#include <log4cxx/logger.h>

namespace {

const log4cxx::LoggerPtr &logger()
{
    // Looked up on the first call and not during static initialisation, whose order across source
    // files is not fixed.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("EM");
    return l;
}

// The last one is ErrorLevel because a plain Error would clash with the Error class used below.
enum Level { Trace, Info, ErrorLevel };

void logAt(int level, const QString &line)
{
    // Callers pass an empty line when a repeat should leave no trace in the log.
    if (line.isEmpty())
        return;
    switch (level) {
    case Trace: YLOG_TRACE(logger(), line); break;
    case Info: YLOG_INFO(logger(), line); break;
    default: YLOG_ERROR(logger(), line); break;
    }
}

} // namespace

// Decides what counts as the same fault for queueOnce. Most kinds carry no data that matters, so
// the type is enough: two account locks are one fault. Server-connection faults also compare their
// detail as a boolean, so a missing detail equals false, and spurious transitions compare both
// values and the table.
bool ExceptionManager::ExceptionInfo::operator==(const ExceptionInfo &other) const
{
    if (type != other.type)
        return false;
    switch (type) {
    case ExceptionInfoUnknown:
    case ExceptionInfoAuthenticationError:
    case ExceptionInfoAccountLocked:
    case ExceptionInfoAccountWriteLocked:
    case ExceptionInfoNetworkDownError:
    case ExceptionInfoDeviceDeleted:
        return true;
    case ExceptionInfoServerConnectionError:
        return detail.toBool() == other.detail.toBool();
    case ExceptionInfoSpuriousTransition:
        return value1 == other.value1 && value2 == other.value2 && table == other.table;
    default:
        // A kind not listed above is unequal even to itself, so it would not be recognised as a
        // repeat; a new kind needs a case here.
        return false;
    }
}

uint qHash(const ExceptionManager::ExceptionInfo &info, uint seed)
{
    // Hashing the type alone keeps the rule that equal infos have equal hashes. Two different
    // spurious transitions share a hash and are told apart by operator==. Hashing the raw detail
    // could break the rule, because equality looks only at its boolean value.
    return ::qHash(info.type, seed);
}

ExceptionManager::ExceptionManager(QObject *parent) : PublishSubscribe(parent)
{
    static const int registered = [] {
        qRegisterMetaType<ExceptionManager::ExceptionInfo>("ExceptionManager::ExceptionInfo");
        qRegisterMetaType<Error>("Error");
        return 0;
    }();
    Q_UNUSED(registered);
}

ExceptionManager::~ExceptionManager() = default;

QString ExceptionManager::exception_info_name(int kind)
{
    switch (kind) {
    case ExceptionInfoAuthenticationError: return QStringLiteral("ExceptionInfoAuthenticationError");
    case ExceptionInfoAccountLocked: return QStringLiteral("ExceptionInfoAccountLocked");
    case ExceptionInfoAccountWriteLocked: return QStringLiteral("ExceptionInfoAccountWriteLocked");
    case ExceptionInfoServerConnectionError: return QStringLiteral("ExceptionInfoServerConnectionError");
    case ExceptionInfoNetworkDownError: return QStringLiteral("ExceptionInfoNetworkDownError");
    case ExceptionInfoDeviceDeleted: return QStringLiteral("ExceptionInfoDeviceDeleted");
    case ExceptionInfoSpuriousTransition: return QStringLiteral("ExceptionInfoSpuriousTransition");
    default: return QStringLiteral("ExceptionInfoUnknown");
    }
}

void ExceptionManager::setLocked(bool locked, const Error &err)
{
    const int state = locked ? 1 : 0;
    // A call that does not change the state is dropped together with its error: a second
    // setLocked(true) with another error publishes nothing.
    if (state == m_lockState)
        return;
    m_lockState = state;
    auto *content = new ExceptionManagerMessage(locked ? ExceptionManagerMessage::AccountLocked
                                                       : ExceptionManagerMessage::AccountState,
                                                err);
    publish(new Message(Message::ExceptionManager, content));
    // Emitted on unlocking as well as on locking. The parameter hides the signal's name, hence
    // this->.
    emit this->locked(err);
}

void ExceptionManager::clearQueued()
{
    m_reported.clear();
}

bool ExceptionManager::queueOnce(const ExceptionInfo &info)
{
    if (m_reported.contains(info))
        return false;
    m_reported.insert(info);
    return true;
}

void ExceptionManager::report(const ExceptionInfo &info, int newLevel, const QString &newLine,
                              const QString &repeatLine)
{
    if (queueOnce(info)) {
        logAt(newLevel, newLine);
        // The fault is already recorded at this point, so a slot that reports the same fault again
        // does not set off a second stop.
        emit stopManagers(info);
    } else {
        logAt(Trace, repeatLine);
    }
}

void ExceptionManager::accountLocked()
{
    report(ExceptionInfo(ExceptionInfoAccountLocked), ErrorLevel, QStringLiteral("accountLocked reported"), QString());
}

void ExceptionManager::deviceDeleted()
{
    report(ExceptionInfo(ExceptionInfoDeviceDeleted), ErrorLevel, QStringLiteral("deviceDeleted reported"), QString());
}

void ExceptionManager::credentialsRequested()
{
    report(ExceptionInfo(ExceptionInfoAuthenticationError), ErrorLevel, QStringLiteral("AuthenticationError reported"),
           QStringLiteral("AuthenticationError has already been queued, ignoring it"));
}

// Shares its fault kind with the ConnectionError branch of handleMessages. If the connection drops
// and the network manager then reports the same loss, only the first of the two emits
// stopManagers.
void ExceptionManager::connectionStateChanged(bool connected)
{
    if (connected)
        return;
    report(ExceptionInfo(ExceptionInfoNetworkDownError), ErrorLevel, QStringLiteral("ConnectionError reported"),
           QString());
}

// Empties the queue in one go. The message type selects the branch and dynamic_cast confirms the
// content's class, so content of another class is skipped and not misread. Downloader failures
// count only when they are authentication errors; other codes pass without a log line here.
void ExceptionManager::handleMessages()
{
    while (Message *message = take()) {
        if (!message->content)
            continue;
        if (message->type == Message::Downloader) {
            auto *content = dynamic_cast<DownloadManagerMessage *>(message->content);
            if (content && content->kind == DownloadManagerMessage::Failure
                && content->error().code() == Error::AuthenticationError) {
                report(ExceptionInfo(ExceptionInfoAuthenticationError), Info,
                       QStringLiteral("emitting stopManagers with ExceptionInfoAuthenticationError"),
                       QStringLiteral("ExceptionInfoAuthenticationError1 has already been queued, ignoring it"));
            }
        } else if (message->type == Message::NetworkManager) {
            auto *content = dynamic_cast<NetworkManagerMessage *>(message->content);
            if (!content || content->kind != NetworkManagerMessage::Failure)
                continue;
            YLOG_TRACE(logger(), "network manager reported an error, checking %1", content->kind);
            const Error err = content->error();
            if (err.code() == Error::ConnectionError) {
                report(ExceptionInfo(ExceptionInfoNetworkDownError), ErrorLevel,
                       QStringLiteral("ConnectionError reported by NetworkManager, treating this as NetworkDown"),
                       QStringLiteral("ExceptionInfoNetworkDownError has already been queued, ignoring it"));
            } else if (err.code() == Error::AuthenticationError) {
                report(ExceptionInfo(ExceptionInfoAuthenticationError), ErrorLevel,
                       QStringLiteral("AuthenticationError reported by NetworkManager, stopping the system"),
                       QStringLiteral("ExceptionInfoAuthenticationError has already been queued, ignoring it"));
            } else {
                // Other network errors are only traced and do not stop the managers.
                YLOG_TRACE(logger(), "No handler for error: %1", err.message());
            }
        }
    }
    // Runs once, after the loop has taken the last message.
    purge();
}
