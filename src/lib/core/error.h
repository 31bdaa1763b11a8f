/*
 * Defines the value type that carries the outcome of an operation: a code, and a text that may be
 * empty. Code and text are independent, and the text may be changed without touching the code.
 * Success is decided by the code alone, so an Error with a text and code 0 is still no error.
 */
#pragma once

#include <QDebug>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

// The result of every operation: a code from one fixed enumeration and an
// optional text. Code 0 is success.
class Error
{
public:
    // The numbers are part of the JSON form and index the name table in error.cpp, so a new code
    // goes at the end, together with its name and a higher CodeCount.
    enum ErrorType {
        NoError = 0,
        ExitPlease = 1,
        ResetTriggered = 2,
        NewUser = 3,
        UnkownError = 4,
        ConflictError = 5,
        NoSpaceOnDevice = 6,
        PermissionDenied = 7,
        ConnectionError = 8,
        AlreadyExists = 9,
        DoesNotExist = 10,
        CannotCreate = 11,
        AuthenticationError = 12,
        DatabaseError = 13,
        AlreadyStarted = 14,
        Cancelled = 15,
        Invalidated = 16,
        DataChanged = 17,
        Incomplete = 18,
        XmlError = 19,
        InvalidRequest = 20,
        InvalidState = 21,
        ProtocolVersionError = 22,
        UnavailableMountpoint = 23,
        IntervalOverlaps = 24,
        IntervalNotFound = 25,
        NotSetup = 26,
        CapacityError = 27,
        YfsError = 28,
        UploadRootDissappearedDuringUploadError = 29,
        NotOpen = 30,
        NotAvailiable = 31,
        Timeout = 32,
        NetworkDisabled = 33,
        EmojiiInUrl = 34,
        InvalidAsciiInUrl = 35,
        SSLError = 36,
        HostNotFound = 37,
        LocalVersionChangedWhileDownloading = 38,
        RootDisappearedDownloadError = 39,
        PartialTransferChecksumFail = 40,
        FullTransferChecksumFail = 41,
        NotReallyAnError = 42,
        // The range tests of the lock groups rely on 43 to 52 staying together in this order.
        WritePaymentLock = 43,
        WriteExpireLock = 44,
        WriteBusinessLock = 45,
        WriteBreachLock = 46,
        ReadPaymentLock = 47,
        ReadExpireLock = 48,
        ReadBusinessLock = 49,
        ReadBrechLock = 50,
        TerminationExpireLock = 51,
        TerminationPaymentLock = 52,
        Locked = 53,
    };
    using Code = ErrorType;
    // One more than the highest code; it sizes the name table and bounds codeName().
    static constexpr int CodeCount = 54;

    Error() = default;
    // A text without a code counts as an error, even when the text is empty.
    explicit Error(const QString &text) : text(text), m_code(UnkownError) {}
    // The code is stored unchecked, so code() may answer a number outside ErrorType.
    Error(int code, const QString &text) : text(text), m_code(code) {}

    int code() const { return m_code; }
    void clear();

    // The text when there is one, else the default text of the code.
    QString message() const;
    static QString codeName(int code);

    bool isError() const { return m_code != NoError; }
    bool isAccountLock() const;
    bool isWriteLock() const;
    bool isReadLock() const;
    bool isBreachLock() const;

    // {"message": message(), "type": code}; the setup-helper link speaks this form.
    QJsonObject toJson() const;
    QJsonObject to_json() const { return toJson(); }
    // The inverse: "message" (string, empty by default) and "type" (integer, 0 by default).
    static Error from_json(const QJsonObject &object);

    // Compares the stored texts, not message(): an empty text differs from the same default text
    // written out.
    bool operator==(const Error &other) const { return m_code == other.m_code && text == other.text; }
    bool operator!=(const Error &other) const { return !(*this == other); }

    QString text;

private:
    int m_code = NoError;
};

// qRegisterMetaType<Error>() and QVariant need this declaration, which has to stand outside any
// namespace.
Q_DECLARE_METATYPE(Error)

QDebug operator<<(QDebug debug, Error::ErrorType code);
QDebug operator<<(QDebug debug, const Error &error);
