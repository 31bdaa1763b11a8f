// The push service's texts: event records and subscription replies.

#include "quiet.h"
#include "ynotification.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The connection takes no larger message.
    if (size > 1024 * 1024)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const YNote::YNotification event(bytes);
    const bool valid = event.isValid();
    (void)event.describe();
    (void)event.localizedMessage(QStringLiteral("de"));
    (void)event.actorDisplayName();
    (void)event.ownerOrActor();
    (void)event.revision();
    // A valid event always names its kind, subtype, user, actor and id.
    if (valid && (event.type() == 0 || event.subtype() == 0 || event.user().isEmpty() || event.uuid().isNull()))
        std::abort();
    // A subtype's display name exists for every number parsing gives.
    if (event.subtype() < 0 || event.subtype() > YNote::MissingChecksums)
        std::abort();
    const auto sub = YNote::parse_subscription(bytes);
    if (sub->accepted() && sub->last.isNull())
        std::abort();
    (void)YNote::reply_error(bytes);
    (void)YNote::is_pong(QString::fromUtf8(bytes));
    return 0;
}
