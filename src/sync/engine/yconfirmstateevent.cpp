#include "yconfirmstateevent.h"

#include <QHash>

namespace YSync {

namespace {

QHash<int, Error> &outcomes()
{
    static QHash<int, Error> o;
    return o;
}

} // namespace

QList<QueuedReconciliation> &reconciliationLog()
{
    static QList<QueuedReconciliation> log;
    return log;
}

void setReconciliationOutcome(int type, const Error &error)
{
    outcomes().insert(type, error);
}

YReconciliationEvent::YReconciliationEvent(const QString &name, int type, YUuid uuid)
    : YAbstractEvent(name), m_type(type), m_uuid(uuid)
{
    reconciliationLog().append({type, uuid});
}

bool YReconciliationEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    m_error = outcomes().value(m_type);
    completeLater();
    return true;
}

QString YReconciliationEvent::description() const
{
    return QStringLiteral("%1 %2").arg(m_type == ConfirmStateEventType ? QStringLiteral("Confirm")
                                                                        : QStringLiteral("ConfirmLocal"),
                                       m_uuid.toString());
}

YConfirmStateEvent::YConfirmStateEvent(YUuid uuid)
    : YReconciliationEvent(QStringLiteral("YConfirmStateEvent"), ConfirmStateEventType, uuid)
{
}

bool YConfirmStateEvent::hasPendingDeleteUnder(const QString &) const
{
    return false;
}

bool YConfirmStateEvent::currentEventContainsPath(const QString &) const
{
    return false;
}

YConfirmLocalStateEvent::YConfirmLocalStateEvent(YUuid uuid)
    : YReconciliationEvent(QStringLiteral("YConfirmLocalStateEvent"), ConfirmLocalStateEventType, uuid)
{
}

} // namespace YSync
