#pragma once

// Computes the MD5 of one local file and tells whether it equals an expected
// checksum (compared without regard to letter case). It is not queued: its
// owner (the conflicted-file event) starts it, waits for eventCompleted and
// deletes it. It reads in 64 KiB blocks and lets the thread's event loop run
// after every block, so that the sync thread keeps answering.

#include "yabstractevent.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <memory>

namespace YSync {

class YChecksumEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    YChecksumEvent(const QFileInfo &file, const QString &expected);
    ~YChecksumEvent() override;

    bool start() override;
    // Asks the read loop to stop at its next block; the event still completes.
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return ChecksumEventType; }
    bool isLocal() const override { return true; }
    bool containsPath(const QString &path) override { return path == m_path; }
    bool isValid() override;
    YUuid uuid() const override { return YUuid(); }
    // The whole file was read and its checksum equals the expected one.
    bool succeeded() const override { return m_ok; }

    // Lower-case hexadecimal MD5; empty until computed.
    QString checksum() const { return m_checksum; }
    QString expected() const { return m_expected; }
    QString path() const { return m_path; }

    // Consecutive empty reads after which a file that stopped delivering
    // data before its end is given up.
    static constexpr int MaxZeroReads = 30;

public slots:
    void startAsync();

private:
    struct Reading;

    void finishEvent();

    bool m_ok = false;
    QFile m_file;
    QString m_checksum;
    QString m_expected;
    QFileInfo m_info;
    QString m_path;
    bool m_finished = false;
    std::unique_ptr<Reading> m_reading;
};

} // namespace YSync
