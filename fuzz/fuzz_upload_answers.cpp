// The upload service's answers: the allocate answer and the error document of
// a failed upload, and the status outcome made from them; and the stored
// upload record the queue reads back.

#include "quiet.h"
#include "uploaddata.h"
#include "uploadinstance.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024 * 1024)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const auto alloc = yupl::allocation::from_json(bytes);
    if (!alloc)
        __builtin_trap();
    // A number beyond its field's range is refused, never converted (UBSan
    // watches the conversion), and the refusal says why.
    bool ok = false;
    QString why;
    const auto stored = yupl::uploadrequest::from_blob(bytes, &ok, &why);
    if (!stored || !stored->data || ok != why.isEmpty())
        __builtin_trap();
    const auto record = yupl::uploaderror::from_json(bytes);
    if (!record)
        __builtin_trap();
    // The first byte picks the status, so that every row of the table meets the document.
    static const int statuses[] = {400, 401, 409, 420, 460, 480, 481, 500, 507, 0};
    const int status = statuses[size ? data[0] % 10 : 0];
    const Error e = yupl::classify_upload_error(false, QNetworkReply::NoError, QString(), status, bytes);
    if (!e.isError())
        __builtin_trap();
    return 0;
}
