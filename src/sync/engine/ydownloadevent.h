#pragma once

// Hands files to the application for download (event type 3) and waits for
// each answer. The application downloads through the download manager; the
// event only relays: the files go out through the sync manager's
// download_please and come back through its download_completed.

#include "error.h"
#include "syncfile.h"
#include "yabstractevent.h"

#include <QList>
#include <QMetaObject>
#include <QSet>

namespace YSync {

class YDownloadEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    explicit YDownloadEvent(QList<SyncManagerMessage::SyncFile> files, YUuid uuid = YUuid());

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return DownloadEventType; }
    bool isLocal() const override { return false; }
    bool containsPath(const QString &path) override;
    YUuid uuid() const override { return m_uuid; }
    bool succeeded() const override { return m_failed == 0; }

    // Gives up the files below the folder that have not been answered; true
    // when there were any.
    bool abandonPathsUnder(const QString &path);

signals:
    void download_please(SyncManagerMessage::SyncFile file);

public slots:
    void completed_download(SyncManagerMessage::SyncFile file, Error err);

private:
    void finishIfDone();

    QList<SyncManagerMessage::SyncFile> m_files;
    QSet<QString> m_waiting;
    YUuid m_uuid;
    int m_done = 0;
    int m_failed = 0;
    bool m_completing = false;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace YSync
