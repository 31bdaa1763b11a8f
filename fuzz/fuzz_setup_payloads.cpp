// The setup helper's readers of the client's payloads: its settings, the
// login answer, the error answers and the user behind an installation code.
// Whatever the bytes, each reader gives a record; the writers take it back.

#include "quiet.h"
#include "setupmessages.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const app_settings settings = app_settings::from_json(bytes);
    (void)create_device_request_json(settings.settings_local_device_name, settings.whitelabel_shortname);
    const login_response login = login_response::from_json(bytes);
    (void)login.error.message();
    for (const QString &device : login.devices)
        (void)create_device_request_json(device, device);
    const Error error = read_error_response(bytes);
    // An error written and read back stays the same error.
    if (Error::from_json(error.to_json()).code() != error.code())
        std::abort();
    const user_info user = read_user_info(bytes);
    (void)install_by_code_json(user.name + user.email);
    return 0;
}
