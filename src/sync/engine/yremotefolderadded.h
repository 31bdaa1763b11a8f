#pragma once

// A folder appeared on the service (event type 9): the matching local folder
// and its rows are made, parents first. Its files come with events of their own.

#include "yabstractevent.h"

namespace YNote {
class YNotification;
}

namespace YSync {

class YRemoteFolderAdded : public YAbstractEvent
{
    Q_OBJECT

public:
    YRemoteFolderAdded(const QString &remotePath, const YUuid &uuid);
    explicit YRemoteFolderAdded(const YNote::YNotification &note);

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return RemoteFolderAddedEventType; }
    bool isLocal() const override { return false; }
    YUuid uuid() const override { return m_uuid; }
    bool succeeded() const override { return m_succeeded; }

public slots:
    void startDelayed();

private:
    QString m_remotePath;
    YUuid m_uuid;
    bool m_succeeded = false;
};

} // namespace YSync
