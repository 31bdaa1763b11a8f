#pragma once

// The queue of shadow-copy requests. One request runs at a time on the
// requester's thread; the newest waiting request is taken first; a failed
// request is retried after 1000 ms, and given up at its fourth failure.
//
// Copies go to a folder of their own with an unpredictable name inside a
// private per-user folder (mode 0700); a copy is checked (a regular file of
// this user, of the source's size) before it counts as made, and a failed
// copy is removed with its folder. The caller removes a copy it has used
// with vss_remove_copy.

#include "error.h"
#include "fileio.h"
#include "vssrequester.h"

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <utility>

class ServiceThread;

namespace YVss {

class Client : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 SpareBytes = 268435456; // 256 MiB besides the file
    static constexpr qint64 RetryDelayMs = 1000;
    static constexpr int MaxFailures = 4;

    explicit Client(QObject *parent = nullptr);
    ~Client() override;

    // Queues a copy of the file: (no error, the request's id); AlreadyExists
    // while a request for the same path is open; InvalidRequest for a path
    // that cannot be sent to the helper.
    std::pair<Error, int> requestCopy(const QFileInfo &file);

    Requester *requester() const { return m_requester; }
    // The file system asked for free space (tests inject one).
    void setFileSystem(std::shared_ptr<yfs::FileSystem> fs) { m_fs = std::move(fs); }
    // The folders tried for copies, in order (default vss_temp_candidates).
    void setTempCandidates(std::function<QStringList()> candidates) { m_candidates = std::move(candidates); }

    int waitingCount() const { return m_waiting.size(); }
    bool isRunning() const { return !m_running.isEmpty(); }
    int openCount() const { return m_byPath.size(); }

signals:
    void requestCompleted(std::shared_ptr<YVss::CopyRequest> req);

private slots:
    void processRequests();
    void finished(std::shared_ptr<YVss::CopyRequest> req, int state);
    void finishRequest(std::shared_ptr<YVss::CopyRequest> req, Error err);

private:
    int m_lastId = 1;
    ServiceThread *m_thread = nullptr;
    Requester *m_requester = nullptr;
    QList<std::shared_ptr<CopyRequest>> m_waiting;
    QList<std::shared_ptr<CopyRequest>> m_running;
    QHash<QString, std::shared_ptr<CopyRequest>> m_byPath;
    std::shared_ptr<yfs::FileSystem> m_fs;
    std::function<QStringList()> m_candidates;
};

// The private folders that may hold copies, in the order they are tried: the
// user's private temporary folder, then a private folder at the root of each
// fixed drive. Folders that cannot be made private are left out.
QStringList vss_temp_candidates();

// The first candidate whose free space exceeds size + 256 MiB; empty when none.
QString vss_find_temp_location(qint64 size, const QStringList &candidates, yfs::FileSystem &fs);

// A new folder with an unpredictable name (mode 0700) inside base; empty on failure.
QString vss_make_copy_folder(const QString &base);

// Whether the copy at req.result may be uploaded: a regular file (not a
// link) that belongs to this user and has the source's size.
Error vss_check_copy(const CopyRequest &req);

// Removes the copy and its folder (a folder made by vss_make_copy_folder).
void vss_remove_copy(const QString &result);

} // namespace YVss
