#include "ydownloadevent.h"

#include "filesystem.h"
#include "logging.h"
#include "ysynccontext.h"
#include "ysyncmanager.h"

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YDLE");
    return l;
}

} // namespace

YDownloadEvent::YDownloadEvent(QList<SyncManagerMessage::SyncFile> files, YUuid uuid)
    : YAbstractEvent(QStringLiteral("YDownloadEvent")), m_files(std::move(files)), m_uuid(uuid)
{
}

bool YDownloadEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    YSyncManager *manager = m_context ? m_context->manager() : nullptr;
    if (manager) {
        m_connections << connect(this, &YDownloadEvent::download_please, manager, &YSyncManager::download_please);
        m_connections << connect(manager, &YSyncManager::download_completed, this, &YDownloadEvent::completed_download);
    }
    for (const auto &file : qAsConst(m_files)) {
        if (manager) {
            m_waiting.insert(file.localPath);
            addWorkingPath(file.localPath);
        }
    }
    for (const auto &file : qAsConst(m_files)) {
        if (m_waiting.contains(file.localPath))
            emit download_please(file);
    }
    finishIfDone();
    return true;
}

void YDownloadEvent::completed_download(SyncManagerMessage::SyncFile file, Error err)
{
    if (!m_waiting.remove(file.localPath))
        return;
    removeWorkingPath(file.localPath);
    ++m_done;
    if (err.isError()) {
        ++m_failed;
        YLOG_WARN(logger(), "Download failed %1 : %2", file.localPath, err.message());
    }
    finishIfDone();
}

void YDownloadEvent::finishIfDone()
{
    if (m_completing || !m_waiting.isEmpty())
        return;
    if (m_done - m_failed > 0)
        appendResult(ChangeRecord(ChangeRecord::Downloaded, m_done - m_failed));
    for (const auto &c : qAsConst(m_connections))
        disconnect(c);
    m_completing = true;
    completeLater();
}

bool YDownloadEvent::abortEvent()
{
    for (const auto &c : qAsConst(m_connections))
        disconnect(c);
    m_aborting = true;
    m_aborted = true;
    return true;
}

QString YDownloadEvent::description() const
{
    return QStringLiteral("Download - %1 / %2 files").arg(m_done).arg(m_files.size());
}

bool YDownloadEvent::containsPath(const QString &path)
{
    return m_waiting.contains(path);
}

bool YDownloadEvent::abandonPathsUnder(const QString &path)
{
    bool any = false;
    const auto waiting = m_waiting;
    for (const QString &p : waiting) {
        if (FileSystem::IsSubPath(path, p)) {
            m_waiting.remove(p);
            removeWorkingPath(p);
            any = true;
        }
    }
    if (any && isStarted())
        finishIfDone();
    return any;
}

} // namespace YSync
