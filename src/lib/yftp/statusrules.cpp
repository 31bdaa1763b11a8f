/*
 * Maps the status of a failed HTTP answer to an Error. classifyStatus() picks the case and passes
 * 480 and 481 on to lockError(), which looks up the cause in a table; the caller's StatusRules
 * decide where ordinary requests and uploads differ.
 */
#include "statusrules.h"

namespace Yftp {

StatusRules StatusRules::requestBase()
{
    return StatusRules();
}

StatusRules StatusRules::uploadTransfer()
{
    StatusRules rules;
    rules.causeCase = Qt::CaseInsensitive;
    rules.unknownCauseIsLock = false;
    rules.conflictCode = Error::ConflictError;
    rules.notFoundIsMissing = false;
    rules.incompleteUploadIsDataChanged = true;
    return rules;
}

Error lockError(int status, const QString &cause, const StatusRules &rules)
{
    struct Lock
    {
        const char *cause;
        int write;
        int read;
    };
    static const Lock locks[] = {
        {"PAYMENT_LOCK", Error::WritePaymentLock, Error::ReadPaymentLock},
        {"EXPIRE_LOCK", Error::WriteExpireLock, Error::ReadExpireLock},
        {"BUSINESS_LOCK", Error::WriteBusinessLock, Error::ReadBusinessLock},
        {"BREACH_LOCK", Error::WriteBreachLock, Error::ReadBrechLock},
    };
    for (const Lock &lock : locks) {
        // With 480 and "payment_lock", the upload rules ignore case and give WritePaymentLock. The
        // request rules find no match and end in Error::Locked, "Account locked for writing", with
        // the cause quoted.
        if (cause.compare(QLatin1String(lock.cause), rules.causeCase) == 0)
            return Error(status == 480 ? lock.write : lock.read, QString());
    }
    if (!rules.unknownCauseIsLock)
        return Error();
    // Both texts go into one arg() call, so a "%1" inside the cause is not replaced.
    return Error(Error::Locked, QStringLiteral("Account locked for %1, cause \"%2\"")
                                    .arg(status == 480 ? QStringLiteral("writing") : QStringLiteral("reading"), cause));
}

// When the result is false, *out is left untouched. For example, 404 gives DoesNotExist under
// requestBase() but false under uploadTransfer(), and 420 is the other way round.
bool classifyStatus(int status, const QString &lockCause, const StatusRules &rules, Error *out)
{
    switch (status) {
    case 401:
        *out = Error(Error::AuthenticationError, QString());
        return true;
    case 404:
        if (!rules.notFoundIsMissing)
            return false;
        *out = Error(Error::DoesNotExist, QString());
        return true;
    case 409:
        *out = Error(rules.conflictCode, QStringLiteral("Constraint violation"));
        return true;
    case 420:
        if (!rules.incompleteUploadIsDataChanged)
            return false;
        *out = Error(Error::DataChanged, QStringLiteral("Incomplete upload. Assume data changed"));
        return true;
    case 460:
    case 507:
        *out = Error(Error::CapacityError, QString());
        return true;
    case 480:
    case 481: {
        const Error lock = lockError(status, lockCause, rules);
        if (!lock.isError())
            return false;
        *out = lock;
        return true;
    }
    default:
        return false;
    }
}

} // namespace Yftp
