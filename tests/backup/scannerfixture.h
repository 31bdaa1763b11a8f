#pragma once

// A scanner worker whose upload engine is a recorder, and a small backed-up
// folder below a temporary directory. Tests drive the worker's ticks and task
// bodies from the test thread; the worker's own thread is not started.

#include "scanmanagerworker.h"

#include "filefixtures.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class RecordingScanner : public ScanManagerWorker
{
public:
    using ScanManagerWorker::ScanManagerWorker;
    using ScanManagerWorker::doWork;
    using ScanManagerWorker::writeUploadEnds;

    struct Started
    {
        upload_id_t id = 0;
        std::shared_ptr<yupl::uploaddata> data;
    };

    QList<Started> started() const
    {
        QMutexLocker lock(&m_lock);
        return m_started;
    }
    QList<upload_id_t> aborted() const
    {
        QMutexLocker lock(&m_lock);
        return m_aborted;
    }
    QList<tag_t> abortedTags() const
    {
        QMutexLocker lock(&m_lock);
        return m_abortedTags;
    }
    Started startedFor(const QString &path) const
    {
        QMutexLocker lock(&m_lock);
        for (int i = m_started.size() - 1; i >= 0; --i) {
            if (m_started.at(i).data->localpath == path)
                return m_started.at(i);
        }
        return Started();
    }

    // The engine reports an upload's end, as its stub would.
    void complete(const Started &s, int code = 0)
    {
        auto req = std::make_shared<yupl::uploadrequest>(s.data);
        req->id = s.id;
        QFile f(s.data->localpath);
        if (f.open(QIODevice::ReadOnly))
            s.data->checksum = QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex());
        finished_upload(req, code ? Error(code, QStringLiteral("failed")) : Error());
        // What the worker's queue then runs: the ends that arrived are written.
        writeUploadEnds();
    }
    void completeAll(int code = 0)
    {
        for (const Started &s : started())
            complete(s, code);
    }
    // Called on the scanning thread as each upload starts, outside the lock.
    std::function<void(const QString &localPath)> onStart;

protected:
    upload_id_t startUpload(const std::shared_ptr<yupl::uploaddata> &data) override
    {
        if (onStart)
            onStart(data->localpath);
        QMutexLocker lock(&m_lock);
        m_started.append({m_next, data});
        return m_next++;
    }
    void abortUpload(upload_id_t id) override
    {
        QMutexLocker lock(&m_lock);
        m_aborted.append(id);
    }
    void abortTag(tag_t tag) override
    {
        QMutexLocker lock(&m_lock);
        m_abortedTags.append(tag);
    }

private:
    mutable QMutex m_lock;
    QList<Started> m_started;
    QList<upload_id_t> m_aborted;
    QList<tag_t> m_abortedTags;
    upload_id_t m_next = 100;
};

struct ScannerFixture
{
    ScannerFixture()
    {
        root = dir.path() + QStringLiteral("/Docs");
        QDir().mkpath(root + QStringLiteral("/sub"));
        write(QStringLiteral("a.txt"), "alpha");
        write(QStringLiteral("sub/b.txt"), "bravo!");
        mountpoint = Mountpoint(QStringLiteral("Docs"), root, Mountpoint::BackupFolder);
        mountpoint.id = 7;
        mountpoint.device = QStringLiteral("PC");
        QDir().mkpath(dir.path() + QStringLiteral("/db"));
        worker = std::make_unique<RecordingScanner>(false, dir.path() + QStringLiteral("/db/sm.db"));
    }

    QString path(const QString &rel) const { return root + QLatin1Char('/') + rel; }
    void write(const QString &rel, const QByteArray &content) const
    {
        testsupport::writeFile(root + QLatin1Char('/') + rel, content);
    }

    // Opens the store and loads the folder, with nothing run yet.
    bool open()
    {
        if (!worker->openDatabase())
            return false;
        worker->loadMountpoint(mountpoint);
        return true;
    }
    // The forced first scan, straight.
    void firstScan() { worker->runScan(mountpoint.id, Scan::MountpointScan, root, true); }

    // Every finding announced by found() since the spy was made, flattened.
    static QList<ScanManagerMessage::ScanFinding> announced(const QSignalSpy &spy)
    {
        QList<ScanManagerMessage::ScanFinding> out;
        for (const QList<QVariant> &args : spy) {
            const auto list = args.at(1).value<ScanMessageFindingList>();
            if (list) {
                for (const auto &f : *list)
                    out.append(*f);
            }
        }
        return out;
    }

    int fileState(const QString &rel) { return worker->scanDatabase().fileByPath(path(rel)).state; }
    int fileId(const QString &rel) { return worker->scanDatabase().fileByPath(path(rel)).id; }

    QTemporaryDir dir;
    QString root;
    Mountpoint mountpoint;
    std::unique_ptr<RecordingScanner> worker;
};
