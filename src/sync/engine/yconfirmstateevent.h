#pragma once

// The reconciliation events as the engine sees them until the reconciliation
// itself is built: each records that it was made, for which change id, and
// completes on its own with the outcome set for its type (success unless
// told otherwise).

#include "error.h"
#include "yabstractevent.h"

#include <QList>

namespace YSync {

struct QueuedReconciliation
{
    int type = 0;
    YUuid uuid;
};

// Every reconciliation made in the process, oldest first.
QList<QueuedReconciliation> &reconciliationLog();
// The outcome every later reconciliation of the type completes with.
void setReconciliationOutcome(int type, const Error &error);

class YReconciliationEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    YReconciliationEvent(const QString &name, int type, YUuid uuid);

    bool start() override;
    bool abortEvent() override { return false; }
    QString description() const override;
    int type() const override { return m_type; }
    YUuid uuid() const override { return m_uuid; }
    bool succeeded() const override { return !m_error.isError(); }
    Error error() const { return m_error; }

private:
    int m_type;
    YUuid m_uuid;
    Error m_error;
};

// The full reconciliation of the service's listing, the database and the
// local folder.
class YConfirmStateEvent : public YReconciliationEvent
{
    Q_OBJECT

public:
    explicit YConfirmStateEvent(YUuid uuid);

    bool isLocal() const override { return false; }
    bool hasPendingDeleteUnder(const QString &path) const;
    bool currentEventContainsPath(const QString &path) const;
};

// The local folder against the database only.
class YConfirmLocalStateEvent : public YReconciliationEvent
{
    Q_OBJECT

public:
    explicit YConfirmLocalStateEvent(YUuid uuid);

    bool isLocal() const override { return true; }
};

} // namespace YSync
