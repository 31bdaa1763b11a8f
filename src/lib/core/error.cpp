/*
 * Turns error codes and texts into readable messages, JSON and debug output, and sorts the lock
 * codes into groups. The name table is the common source: codeName() looks a code up in it, and
 * message() and both debug operators go through codeName(). toJson() writes what message()
 * answers, and from_json() builds an Error from the same two keys.
 */
#include "error.h"

#include <array>

namespace {

// Indexed by the numeric code, so the order must follow ErrorType: entry 6 is the name of
// NoSpaceOnDevice. A name left out would shift the later ones and leave a null pointer at the end.
const std::array<const char *, Error::CodeCount> kCodeNames = {
    "Error::NoError",
    "Error::ExitPlease",
    "Error::ResetTriggered",
    "Error::NewUser",
    "Error::UnkownError",
    "Error::ConflictError",
    "Error::NoSpaceOnDevice",
    "Error::PermissionDenied",
    "Error::ConnectionError",
    "Error::AlreadyExists",
    "Error::DoesNotExist",
    "Error::CannotCreate",
    "Error::AuthenticationError",
    "Error::DatabaseError",
    "Error::AlreadyStarted",
    "Error::Cancelled",
    "Error::Invalidated",
    "Error::DataChanged",
    "Error::Incomplete",
    "Error::XmlError",
    "Error::InvalidRequest",
    "Error::InvalidState",
    "Error::ProtocolVersionError",
    "Error::UnavailableMountpoint",
    "Error::IntervalOverlaps",
    "Error::IntervalNotFound",
    "Error::NotSetup",
    "Error::CapacityError",
    "Error::YfsError",
    "Error::UploadRootDissappearedDuringUploadError",
    "Error::NotOpen",
    "Error::NotAvailiable",
    "Error::Timeout",
    "Error::NetworkDisabled",
    "Error::EmojiiInUrl",
    "Error::InvalidAsciiInUrl",
    "Error::SSLError",
    "Error::HostNotFound",
    "Error::LocalVersionChangedWhileDownloading",
    "Error::RootDisappearedDownloadError",
    "Error::PartialTransferChecksumFail",
    "Error::FullTransferChecksumFail",
    "Error::NotReallyAnError ;)",
    "Error::WritePaymentLock",
    "Error::WriteExpireLock",
    "Error::WriteBusinessLock",
    "Error::WriteBreachLock",
    "Error::ReadPaymentLock",
    "Error::ReadExpireLock",
    "Error::ReadBusinessLock",
    "Error::ReadBrechLock",
    "Error::TerminationExpireLock",
    "Error::TerminationPaymentLock",
    "Error::Locked",
};

// Runs before main. Queued signal connections that carry an Error, such as those of Errorhub's
// signals, need the type registered under this name.
const int kErrorMetaType = qRegisterMetaType<Error>("Error");

} // namespace

void Error::clear()
{
    m_code = NoError;
    text.clear();
}

QString Error::message() const
{
    if (!text.isEmpty())
        return text;
    switch (m_code) {
    case NoError:
        return QStringLiteral("Great success?");
    case AlreadyExists:
        return QStringLiteral("Already exists");
    case DoesNotExist:
        return QStringLiteral("Does not exist");
    case Cancelled:
        return QStringLiteral("Cancelled");
    case NotAvailiable:
        return QStringLiteral("NotAvailiable");
    default:
        return codeName(m_code);
    }
}

QString Error::codeName(int code)
{
    // Codes arrive as plain integers, also from JSON, so the range is checked before the table is
    // indexed: 54 gives "Unknown error 54".
    if (code < 0 || code >= CodeCount)
        return QStringLiteral("Unknown error %1").arg(code);
    return QString::fromLatin1(kCodeNames[static_cast<size_t>(code)]);
}

bool Error::isAccountLock() const
{
    // Covers 43 to 52; Locked (53) is not an account lock.
    return m_code >= WritePaymentLock && m_code <= TerminationPaymentLock;
}

bool Error::isWriteLock() const
{
    // The two termination locks count as write locks and as read locks alike.
    return (m_code >= WritePaymentLock && m_code <= WriteBreachLock) || m_code == TerminationExpireLock
           || m_code == TerminationPaymentLock;
}

bool Error::isReadLock() const
{
    return m_code >= ReadPaymentLock && m_code <= TerminationPaymentLock;
}

bool Error::isBreachLock() const
{
    return m_code == WriteBreachLock || m_code == ReadBrechLock;
}

QJsonObject Error::toJson() const
{
    QJsonObject object;
    // An empty text is written as the default text, so an Error that went through JSON may differ
    // from the one it came from.
    object.insert(QStringLiteral("message"), message());
    object.insert(QStringLiteral("type"), m_code);
    return object;
}

Error Error::from_json(const QJsonObject &object)
{
    return Error(object.value(QStringLiteral("type")).toInt(NoError),
                 object.value(QStringLiteral("message")).toString());
}

QDebug operator<<(QDebug debug, Error::ErrorType code)
{
    QDebugStateSaver saver(debug);
    debug.noquote() << Error::codeName(code);
    return debug;
}

QDebug operator<<(QDebug debug, const Error &error)
{
    QDebugStateSaver saver(debug);
    debug.nospace().noquote() << "Error(" << Error::codeName(error.code()) << ", \"" << error.text << "\")";
    return debug;
}
