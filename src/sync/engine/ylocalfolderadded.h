#pragma once

// Creates on the service a folder that appeared in the sync folder: the
// folder enters the folder cache, one "mkDir" request goes out, and the
// answer either marks an empty folder as done or takes the folder out of the
// cache again.

#include "error.h"
#include "yabstractevent.h"

namespace YSync {

class YLocalFolderAdded : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YLocalFolderAdded(const QString &path);

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return LocalFolderAddedEventType; }
    bool verify() override;
    bool isLocal() const override { return true; }
    YUuid uuid() const override { return YUuid(); }
    bool succeeded() const override { return m_succeeded; }

    QString path() const { return m_path; }

public slots:
    void startAddingFolderToRemote();
    void finishEvent();

private:
    void replied(const QByteArray &body, Error error);

    bool m_succeeded = true;
    QString m_path;
};

} // namespace YSync
