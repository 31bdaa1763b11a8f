// The error object of the setup-helper link: {"message": ..., "type": ...}.

#include "quiet.h"
#include "error.h"

#include <QJsonDocument>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The same bound as every other JSON reader of outside input.
    if (size > 1024 * 1024)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const Error error = Error::from_json(QJsonDocument::fromJson(bytes).object());
    // What is written is read back the same.
    const Error again = Error::from_json(error.toJson());
    if (again.code() != error.code())
        __builtin_trap();
    (void)error.message();
    (void)Error::codeName(error.code());
    return 0;
}
