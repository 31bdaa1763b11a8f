#pragma once

#include "error.h"

#include <QString>

namespace Yftp {

// How the HTTP status of a failed answer, and the lock cause of a lock answer
// (480: locked for writing, 481: for reading), become an Error. The request
// base and the upload transfer share the table and differ only where these
// options say.
struct StatusRules
{
    // How the error document's cause is compared with the lock names.
    Qt::CaseSensitivity causeCase = Qt::CaseSensitive;
    // A lock answer with a cause that is none of the four lock names: still a
    // lock (Error::Locked with the cause in the text), or left undecided so
    // that the caller's rule for any other status applies.
    bool unknownCauseIsLock = true;
    // 409: "Constraint violation" with this code.
    int conflictCode = Error::UnkownError;
    // 404: Error::DoesNotExist, or left undecided.
    bool notFoundIsMissing = true;
    // 420: Error::DataChanged "Incomplete upload. Assume data changed", or left undecided.
    bool incompleteUploadIsDataChanged = false;

    // File-service requests: exact case, an unknown cause is a lock error.
    static StatusRules requestBase();
    // The upload transfer: any case, an unknown cause falls to code 4.
    static StatusRules uploadTransfer();
};

// The error of a lock answer by its cause; for an unknown cause, Error::Locked
// when the rules say so, else no error (undecided).
Error lockError(int status, const QString &cause, const StatusRules &rules = StatusRules::requestBase());

// The error for `status` of a failed answer (not 200, 201 or 206): true with
// *out set when the rules decide it (401, 404, 409, 420, 460, 507, 480, 481 as
// configured), false for any other status, where the caller reads the
// answer's error document. `lockCause` is only read for 480 and 481.
bool classifyStatus(int status, const QString &lockCause, const StatusRules &rules, Error *out);

} // namespace Yftp
