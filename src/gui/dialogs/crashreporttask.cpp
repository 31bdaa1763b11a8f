/*
 * Runs one diagnostics report from collecting the files to releasing the task. start() collects,
 * then either settles for success without a window or creates a window container, moves it to the
 * UI thread and links it with the reporter and the task. The container asks for an upload, an
 * abort or completion through signals. Completion and the end of the reporter's work arrive
 * separately, in either order, and releaseWhenOver() weighs both before the task deletes itself.
 */
#include "crashreporttask.h"

#include "crashuploadwidget.h"
#include "logging.h"
#include "requesturl.h"
#include "servicehosts.h"
#include "ywsettings.h"

#include <QThread>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("CRT");
    return l;
}

// A QPointer, so it turns null by itself when the container is destroyed; a later task that shows
// a window overwrites it.
QPointer<CrashWidgetContainer> &running()
{
    static QPointer<CrashWidgetContainer> container;
    return container;
}

} // namespace

namespace YFTP {

ReportCrashTask::ReportCrashTask(YNetworkAccessManager *network, const QString &appDir, QThread *uiThread,
                                 bool dialogFlag, bool showForAnyItem, QObject *parent)
    : YftpTask(network, parent)
    , m_reporter(network, YWSettings::instance()->uname(), appDir, QString::fromLatin1(Yftp::userAgent()))
    , m_uiThread(uiThread)
    , m_showForAnyItem(showForAnyItem)
    , m_dialogFlag(dialogFlag)
{
    // Reports and errors may cross threads between task and container, and queued delivery needs
    // their types registered.
    Crashreporter::registerMetaTypes();
    m_reporter.setServer(443, YWSettings::instance()->uname(), serviceHosts().web);
    YLOG_DEBUG(logger(), "ReportCrashTask(network, %1, uiThread, %2, %3)", appDir,
               dialogFlag ? QStringLiteral("true") : QStringLiteral("false"),
               showForAnyItem ? QStringLiteral("true") : QStringLiteral("false"));
    connect(&m_reporter, &Crashreporter::Reporter::finished, this, &ReportCrashTask::reporterFinished);
}

ReportCrashTask::~ReportCrashTask()
{
    // The container may live on the UI thread, so its deletion is left to that thread's event
    // loop.
    if (m_container)
        m_container->deleteLater();
}

CrashWidgetContainer *ReportCrashTask::runningContainer()
{
    return running().data();
}

bool ReportCrashTask::start()
{
    // Must precede collect(). The flag is read only here, so setUserRequested() has to be called
    // before start().
    m_reporter.setCopyFiles(m_userRequested);
    const Crashreporter::FullReport report = m_reporter.collect(Crashreporter::CollectAll);
    if ((m_showForAnyItem && !report.files.isEmpty()) || Crashreporter::Reporter::hasCrash(report)) {
        m_container = new CrashWidgetContainer(report, m_dialogFlag);
        running() = m_container;
        // The container has no parent, which moveToThread() requires, and the queued start() below
        // then builds the window on the UI thread.
        if (m_uiThread && m_container->thread() != m_uiThread)
            m_container->moveToThread(m_uiThread);
        m_relays << connect(&m_reporter, &Crashreporter::Reporter::completed, m_container,
                            &CrashWidgetContainer::completed_upload)
                 << connect(&m_reporter, &Crashreporter::Reporter::started, m_container,
                            &CrashWidgetContainer::started_upload)
                 << connect(&m_reporter, &Crashreporter::Reporter::progress, m_container,
                            &CrashWidgetContainer::progress_upload)
                 << connect(&m_reporter, &Crashreporter::Reporter::finished, m_container,
                            &CrashWidgetContainer::report_finished)
                 << connect(m_container, &CrashWidgetContainer::completed, this, &ReportCrashTask::report_finished)
                 << connect(m_container, &CrashWidgetContainer::do_upload, this, &ReportCrashTask::do_upload)
                 << connect(m_container, &CrashWidgetContainer::abort_please, this,
                            &ReportCrashTask::abort_requested);
        QMetaObject::invokeMethod(m_container, "start", Qt::QueuedConnection);
        return true;
    }
    setResult(true);
    YLOG_TRACE(logger(), "No crashes. Defering complete");
    m_completed = true;
    // Queued, so a caller that connects to completed() right after start() returns still receives
    // it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            emit completed();
            releaseWhenOver();
        },
        Qt::QueuedConnection);
    return true;
}

void ReportCrashTask::do_upload(Crashreporter::FullReport report)
{
    YLOG_TRACE(logger(), "Sending report");
    m_uploading = true;
    m_reporter.add_files(report);
}

void ReportCrashTask::report_finished(Error err)
{
    if (m_completed)
        return;
    YLOG_TRACE(logger(), "Report over %1", err.message());
    setResult(err.code() == 0);
    m_completed = true;
    emit completed();
    releaseWhenOver();
}

void ReportCrashTask::abort_requested()
{
    YLOG_TRACE(logger(), "Abort received");
    // With the relays cut, the window's signals no longer reach the task; only the reporter's
    // finished() can complete it, through the connection made below.
    for (const QMetaObject::Connection &c : qAsConst(m_relays))
        disconnect(c);
    m_relays.clear();
    connect(&m_reporter, &Crashreporter::Reporter::finished, this, &ReportCrashTask::report_finished,
            Qt::DirectConnection);
    m_uploading = true; // the reporter's end completes the task
    m_reporter.abort();
}

void ReportCrashTask::reporterFinished()
{
    m_reporterDone = true;
    releaseWhenOver();
}

void ReportCrashTask::releaseWhenOver()
{
    // A window closed while the files still go up leaves the reporter at work
    // until its end.
    if (m_completed && (!m_uploading || m_reporterDone))
        deleteLater();
}

} // namespace YFTP
