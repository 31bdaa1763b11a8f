// Two records the application reads from outside: the sync-state file in the
// sync folder (JSON object of text fields) and the customer profile of the
// account service (JSON with "email" and "brand_code").

#include "quiet.h"
#include "accountpoller.h"
#include "appservices.h"
#include "syncdata.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024 * 1024)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    // The application and the engine read a sync-state file alike.
    const auto parsed = appservices::parseSyncState(bytes);
    const auto engine = YSync::syncdata::fromJson(bytes);
    if (bool(parsed) != bool(engine))
        __builtin_trap();
    if (parsed && (parsed->local != engine->local || parsed->remote != engine->remote
                   || parsed->username != engine->username || parsed->databasepath != engine->databasepath
                   || parsed->appdata != engine->appdata))
        __builtin_trap();
    if (const auto state = parsed) {
        // A state that was read is valid only with its three identifying fields.
        if (state->isValid() && (state->remote.isEmpty() || state->local.isEmpty() || state->username.isEmpty()))
            __builtin_trap();
    }

    QString email;
    QString brandCode;
    (void)accountinfo::parseProfile(bytes, &email, &brandCode);
    return 0;
}
