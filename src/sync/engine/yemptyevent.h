#pragma once

// Stands for remote changes that the engine takes in but does not act on: its
// completion moves the confirmed change id forward all the same.

#include "yabstractevent.h"

namespace YSync {

class YEmptyEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YEmptyEvent(YUuid uuid);

    bool start() override;
    bool abortEvent() override { return false; }
    QString description() const override;
    int type() const override { return EmptyEventType; }
    bool isLocal() const override { return false; }
    YUuid uuid() const override { return m_uuid; }
    bool succeeded() const override { return true; }

    // Takes the id when it is newer than the one carried.
    void raiseUuid(const YUuid &uuid);

private:
    YUuid m_uuid;
};

} // namespace YSync
