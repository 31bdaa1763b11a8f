/*
 * Registers the client's value types with Qt once per process; a thread calling during the
 * registration waits until it is complete.
 */
#include "yftpmetatypes.h"

#include "serverpath.h"
#include "tokenstore.h"
#include "yelvolinks.h"
#include "yftptypes.h"

#include <mutex>

namespace Yftp {

void registerClientMetaTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        registerMetaTypes();
        registerLinksMetaType();
        qRegisterMetaType<ServerPath>("ServerPath");
        qRegisterMetaType<YToken>("YToken");
    });
}

} // namespace Yftp
