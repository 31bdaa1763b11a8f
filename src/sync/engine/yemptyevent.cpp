/*
 * Completes without doing any work: the first start schedules the completion, further starts are
 * refused, and the carried id gives way only to a newer one.
 */
#include "yemptyevent.h"

namespace YSync {

YEmptyEvent::YEmptyEvent(YUuid uuid) : YAbstractEvent(QStringLiteral("YEmptyEvent")), m_uuid(uuid) {}

bool YEmptyEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    completeLater();
    return true;
}

QString YEmptyEvent::description() const
{
    return QStringLiteral("OutOfScope %1").arg(m_uuid.toString());
}

void YEmptyEvent::raiseUuid(const YUuid &uuid)
{
    if (uuid_is_newer(uuid, m_uuid))
        m_uuid = uuid;
}

} // namespace YSync
