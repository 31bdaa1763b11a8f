#pragma once

// Puts a file in place from another file of the sync folder with the same
// content, in place of a download (event type 15). The download event makes
// one per such file, starts it and, once it completes, reads the result back
// and brings the database in step; the copy event never touches the database.
// The bytes move on Qt's global thread pool, through the sync engine's file
// copy: a temporary file, a size and MD5 check, and a rename that never
// replaces what is at the destination.

#include "syncfile.h"
#include "yabstractevent.h"
#include "yfilecopy.h"

#include <QFutureWatcher>

namespace YSync {

class YCopyEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    YCopyEvent(const SyncManagerMessage::SyncFile &file, const QString &source, const QString &destination);
    ~YCopyEvent() override;

    bool start() override;
    // Waits for a copy under way to end, then answers true; the event still
    // signals its completion once (after the call has returned).
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return CopyEventType; }
    bool verify() override;
    bool isLocal() const override { return true; }
    bool containsPath(const QString &path) override { return path == m_destination; }
    YUuid uuid() const override { return YUuid(); }
    bool succeeded() const override { return m_result.ok; }

    SyncManagerMessage::SyncFile file() const { return m_file; }
    QString source() const { return m_source; }
    QString destination() const { return m_destination; }
    CopyResult result() const { return m_result; }

    // The copy of one job, as it runs on a pool thread.
    static CopyResult copyJob(const CopyFileInstance &job);

public slots:
    void copyResultFinishedAt(int index);
    void finishedCopying();
    // Starts when the checksum is the file's (letter case aside).
    void startChecksum(const QString &checksum);

private:
    void signalCompletion();

    SyncManagerMessage::SyncFile m_file;
    QFutureWatcher<CopyResult> m_watcher;
    qint64 m_size = 0;
    qint64 m_modified = 0;
    QString m_source;
    QString m_destination;
    QString m_checksum;
    CopyResult m_result;
    bool m_completionSignalled = false;
};

} // namespace YSync
