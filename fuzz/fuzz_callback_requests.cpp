// The setup helper's sign-in callback server reading a browser's request
// head: whatever the bytes, parsing ends with a request or a refusal, and a
// request it takes has a loopback address and a known method.

#include "httpserver.h"
#include "quiet.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    yauth::httpserver::Request request;
    if (yauth::httpserver::parse_request(bytes, 4711, &request)) {
        if (request.method == yauth::httpserver::Unknown || request.url.host() != QLatin1String("localhost")
            || request.url.port() != 4711)
            std::abort();
    }
    return 0;
}
