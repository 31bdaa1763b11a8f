/*
 * Runs one file copy off the event's thread and reports its end a single time. start() packs the
 * paths and the expected size, time and checksum into a job for the thread pool, and the future
 * watcher brings the result back to finishedCopying(), which keeps it in m_result. abortEvent()
 * takes a second route: it blocks until the pool thread is done and collects the result itself.
 * Both routes share m_completionSignalled, so whichever comes first silences the other.
 */
#include "ycopyevent.h"

#include "logging.h"
#include "ydownloadevent.h"

#include <QFileInfo>
#include <QtConcurrent>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YCPYE");
    return l;
}

// The folder of the user's storage area that holds the file ("Sync" for the
// sync's files): the third section of /<user>/<area>/<folder>/...
QString topFolderOf(const QString &remotePath)
{
    // Empty sections are skipped, so the leading slash does not shift the count:
    // "/u/a/Photos/x.txt" splits into u, a, Photos, x.txt, and index 2 is "Photos".
    const QStringList parts = remotePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.size() > 2 ? parts.at(2) : QStringLiteral("Sync");
}

} // namespace

YCopyEvent::YCopyEvent(const SyncManagerMessage::SyncFile &file, const QString &source, const QString &destination)
    : YAbstractEvent(QStringLiteral("YCopyEvent")), m_file(file), m_size(file.size),
      // Only the low 32 bits of the time are taken.
      m_modified(qint64(quint32(file.modified))), m_source(source), m_destination(destination),
      m_checksum(file.checksum)
{
    // As a child the watcher changes threads along with the event. As a member it is destroyed
    // before the base class deletes children, so it is not deleted twice.
    m_watcher.setParent(this);
    connect(&m_watcher, &QFutureWatcher<CopyResult>::resultReadyAt, this, &YCopyEvent::copyResultFinishedAt);
    connect(&m_watcher, &QFutureWatcher<CopyResult>::finished, this, &YCopyEvent::finishedCopying);
}

YCopyEvent::~YCopyEvent()
{
    // The pool thread reads nothing of the event, but its result must not
    // reach a watcher that is gone.
    m_watcher.disconnect(this);
    // A running copy cannot be cancelled, so destroying the event may block for as long as the
    // copy takes.
    m_watcher.waitForFinished();
}

QString YCopyEvent::description() const
{
    return QStringLiteral("Copy %1 >> %2 --- %3").arg(m_source, m_destination, topFolderOf(m_file.remotePath));
}

bool YCopyEvent::verify()
{
    return QFileInfo::exists(m_source);
}

CopyResult YCopyEvent::copyJob(const CopyFileInstance &job)
{
    if (!QFileInfo::exists(job.source))
        return CopyResult();
    YFileCopy copier(&job);
    return copier.copy();
}

bool YCopyEvent::start()
{
    if (isStarted())
        return false;
    setStarted();
    // The job is passed by value to a static function, so the pool thread works on its own copy.
    CopyFileInstance job;
    job.source = m_source;
    job.destination = m_destination;
    job.temporary = m_destination + DownloadSuffix;
    job.modified = m_modified;
    job.size = m_size;
    job.checksum = m_checksum;
    m_watcher.setFuture(QtConcurrent::run(&YCopyEvent::copyJob, job));
    return true;
}

void YCopyEvent::startChecksum(const QString &checksum)
{
    if (checksum.compare(m_file.checksum, Qt::CaseInsensitive) == 0)
        start();
}

void YCopyEvent::copyResultFinishedAt(int index)
{
    Q_UNUSED(index)
}

void YCopyEvent::finishedCopying()
{
    if (m_completionSignalled)
        return;
    // A future may finish without a result, and result() must not be asked of it then; m_result
    // keeps its default.
    if (m_watcher.future().resultCount() > 0)
        m_result = m_watcher.future().result();
    if (!succeeded())
        YLOG_ERROR(logger(), "Unable to complete copy");
    if (!m_result.newPath.isEmpty())
        YLOG_ERROR(logger(), "TODO: fix new path? %1 %2", m_file.localPath, m_result.newPath);
    // Set before the signal goes out, so that a slot calling back into the event cannot cause a
    // second completion.
    m_completionSignalled = true;
    emit eventCompleted();
}

bool YCopyEvent::abortEvent()
{
    YLOG_DEBUG(logger(), "Event cannot abort gracefully. Waiting for completion");
    m_aborting = true;
    // The watcher delivers its finished signal through the event loop, after the wait below.
    // Disconnecting first keeps finishedCopying() out, which is why the result is fetched by hand
    // here.
    disconnect(&m_watcher, &QFutureWatcher<CopyResult>::finished, this, &YCopyEvent::finishedCopying);
    m_watcher.waitForFinished();
    YLOG_DEBUG(logger(), "Even completed. returning to abort");
    if (isStarted() && m_watcher.future().resultCount() > 0)
        m_result = m_watcher.future().result();
    m_aborted = true;
    signalCompletion();
    return true;
}

void YCopyEvent::signalCompletion()
{
    // Whoever waits for the event hears of its end once, an abort included.
    if (m_completionSignalled)
        return;
    m_completionSignalled = true;
    completeLater();
}

} // namespace YSync
