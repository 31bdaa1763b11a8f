/*
 * Checks for a newer client version, downloads it and starts its installation. The slow work is
 * done by an UpdateWorker on its own thread: requests go to it as queued calls, and its signals
 * come back to slots on this object's thread, so the state here needs no lock. A check ends in
 * check_finished, which starts a download for a newer version; download_finished then retries,
 * gives up or marks the offer as ready. Listeners hear of a newer version only once it is
 * downloaded, and install acts only after that.
 */
#include "clientupdater.h"

#include "clock.h"
#include "logging.h"
#include "servicethread.h"
#include "updatecheck.h"
#include "updateworker.h"

#include <QMutex>
#include <QTimer>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("CU");
    return l;
}

// The last version that check_finished logged as "Already updated".
QMutex lastLoggedMutex;
// Shared by all updaters in the process. Hold lastLoggedMutex for as long as the returned
// reference is in use.
ClientVersion &lastLoggedVersion()
{
    static ClientVersion v;
    return v;
}

bool sameFile(const Yftp::ChannelFile &a, const Yftp::ChannelFile &b)
{
    // Checksums are compared without regard to case, so "AB12" and "ab12" count as the same file.
    return a.name == b.name && a.size == b.size && a.md5.compare(b.md5, Qt::CaseInsensitive) == 0;
}

ClientVersion versionOf(const Yftp::Channel &channel)
{
    ClientVersion v = ClientVersion::fromString(channel.version);
    v.forced = channel.forceUpdate;
    return v;
}

} // namespace

ClientUpdater::ClientUpdater(const ClientVersion &current, const QString &channelKey, const QString &channel,
                             const QString &tempDir, const QByteArray &userAgent, QObject *parent,
                             const QString &serverBase)
    : QObject(parent)
    , m_current(current)
    , m_channelKey(channelKey.toLower())
    , m_channel(channel.toLower())
    , m_tempDir(tempDir)
    , m_userAgent(userAgent)
    , m_serverBase(serverBase.isEmpty() ? Yftp::updateServerBase() : serverBase)
{
    m_timer = new QTimer(this);
    // A very coarse timer keeps time only to the full second, so a tick can come slightly early;
    // isDue allows for that.
    m_timer->setTimerType(Qt::VeryCoarseTimer);
    yclock::setInterval(m_timer, CheckIntervalSecs * 1000);
    connect(m_timer, &QTimer::timeout, this, &ClientUpdater::timer_step);
    setup_worker();
}

ClientUpdater::~ClientUpdater()
{
    if (m_thread) {
        ServiceThread::finish(m_thread, 1000, ServiceThread::Leak);
        m_thread = nullptr;
    }
}

void ClientUpdater::setup_worker()
{
    // Repeated calls keep the existing worker and thread.
    if (m_worker)
        return;
    // Queued calls copy their arguments through Qt's type system, which has to know these types by
    // name before the first call crosses threads.
    qRegisterMetaType<Yftp::Channel>("Yftp::Channel");
    qRegisterMetaType<ClientVersion>("ClientVersion");
    qRegisterMetaType<Error>("Error");
    qRegisterMetaType<Count>("Count");
    m_worker = new UpdateWorker(m_channelKey, m_channel, m_tempDir, m_userAgent, m_current, m_serverBase);
    m_thread = new ServiceThread(QStringLiteral("update"));
    // The worker is created without a parent, since Qt refuses to move an object that has one to
    // another thread.
    m_worker->moveToThread(m_thread);
    // The worker goes with its thread, deleted on that thread.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &UpdateWorker::done, this, &ClientUpdater::check_finished);
    connect(m_worker, &UpdateWorker::downloadProgress, this, &ClientUpdater::downloadProgress);
    connect(m_worker, &UpdateWorker::downloadCompleted, this, &ClientUpdater::download_finished);
    connect(m_worker, &UpdateWorker::updateFailed, this, &ClientUpdater::install_failed);
    m_thread->start();
}

void ClientUpdater::setCallback(ResultCallback callback)
{
    // An empty function is replaced by one that does nothing, so check_finished can call it
    // without a test.
    m_resultCallback = callback ? std::move(callback) : [](bool, ClientVersion) {};
}

bool ClientUpdater::isTimerActive() const { return m_timer->isActive(); }

void ClientUpdater::runCheck()
{
    // Set when the check is requested, not when the worker begins it, so a timer tick in between
    // doesn't queue a second one.
    m_busy = true;
    QMetaObject::invokeMethod(m_worker, "start_check", Qt::QueuedConnection);
}

void ClientUpdater::check() { runCheck(); }

// Turns periodic checking on. A due check runs at once, and the timer is then left to
// check_finished, which starts it when the result is in.
void ClientUpdater::start()
{
    m_checkEnabled = true;
    const qint64 now = yclock::nowSecs();
    if (!m_busy && isDue(now, m_lastFinished)) {
        runCheck();
    } else if (!m_timer->isActive()) {
        // Waits for what is left of the interval: a check finished at 10000 and a start at 11000
        // give 10000 + 3600 - 11000 = 2600 seconds. During a running check the full interval
        // serves, as check_finished restarts the timer.
        const qint64 wait = m_busy ? CheckIntervalSecs : m_lastFinished + CheckIntervalSecs - now;
        yclock::start(m_timer, qMax<qint64>(1, wait) * 1000);
    }
}

// A check or download under way is not cancelled and still reports its result; check_finished just
// doesn't restart the timer.
void ClientUpdater::stop()
{
    m_checkEnabled = false;
    m_timer->stop();
}

void ClientUpdater::timer_step()
{
    // start may have set a shorter first wait, so the full interval is put back here.
    yclock::setInterval(m_timer, CheckIntervalSecs * 1000);
    // isDue holds from 3599 seconds after the last finish, so a tick one second early isn't lost
    // for another hour.
    if (m_checkEnabled && !m_busy && isDue(yclock::nowSecs(), m_lastFinished))
        runCheck();
}

bool ClientUpdater::sameOffer(const Yftp::Channel &a, const Yftp::Channel &b)
{
    // forceUpdate is left out on purpose of the comparison: a change of that flag alone doesn't
    // call for a new download.
    return a.version == b.version && sameFile(a.winInstaller, b.winInstaller) && sameFile(a.winScript, b.winScript);
}

void ClientUpdater::check_finished(Yftp::Channel channel)
{
    m_busy = false;
    m_lastFinished = yclock::nowSecs();
    if (m_checkEnabled)
        yclock::start(m_timer, CheckIntervalSecs * 1000);

    m_announcedVersion = versionOf(channel);
    const bool newer = m_current.isOlderThan(m_announcedVersion);
    m_lastChannel = channel;
    // The callback hears each result right away, while updateAvailiable waits for the download
    // when the version is newer.
    m_resultCallback(newer, m_announcedVersion);

    if (newer) {
        YLOG_INFO(logger(), "New version for %1/%2 : %3 < %4", m_channelKey, m_channel, m_current.toString(),
                  m_announcedVersion.toString());
        if (m_downloaded && sameOffer(m_downloadedChannel, channel)) {
            // This very offer is downloaded and verified already.
            m_downloadedChannel.forceUpdate = channel.forceUpdate;
            emit updateAvailiable(true, m_announcedVersion);
            return;
        }
        m_downloaded = false;
        m_downloadAttempts = 0;
        // Must be set before the download starts, because download_finished compares its answer
        // with m_offer to recognise outdated ones.
        m_offer = channel;
        startDownload(channel);
        return;
    }
    {
        QMutexLocker lock(&lastLoggedMutex);
        // Periodic checks that keep finding the same version write this line once, not every hour.
        if (m_announcedVersion.toString() != lastLoggedVersion().toString()) {
            lastLoggedVersion() = m_announcedVersion;
            YLOG_INFO(logger(), "Already updated %1 >= %2 for %3/%4", m_current.toString(),
                      m_announcedVersion.toString(), m_channelKey, m_channel);
        }
    }
    // m_offer is left as it is on this path, so a download started for an earlier offer can still
    // finish and be announced.
    emit updateAvailiable(false, m_announcedVersion);
}

void ClientUpdater::startDownload(const Yftp::Channel &channel)
{
    ++m_downloadAttempts;
    QMetaObject::invokeMethod(m_worker, "start_download", Qt::QueuedConnection, Q_ARG(Yftp::Channel, channel));
}

void ClientUpdater::download_finished(Yftp::Channel channel, Error err)
{
    if (!sameOffer(channel, m_offer)) {
        // The answer to an offer that a later check replaced; its own download follows.
        YLOG_TRACE(logger(), "Ignoring download result of %1", channel.version);
        return;
    }
    if (err.isError()) {
        YLOG_WARN(logger(), "Download of update failed : %1", err.message());
        // The count includes the attempt that just failed, so failures 1 to 6 are retried and the
        // seventh gives up. An incomplete offer is never retried.
        if (UpdateWorker::isComplete(m_offer) && m_downloadAttempts <= MaxDownloadRetries) {
            // The shift doubles the delay: 5000 ms after the first failure, 10000 after the second
            // and 160000 after the sixth.
            const qint64 delay = FirstRetryMs << (m_downloadAttempts - 1);
            YLOG_TRACE(logger(), "Retrying soon");
            const Yftp::Channel retry = m_offer;
            yclock::singleShot(delay, this, [this, retry] {
                // During the delay a check may have brought another offer, or the download may
                // have succeeded; the retry is then dropped.
                if (sameOffer(retry, m_offer) && !m_downloaded)
                    startDownload(retry);
            });
            return;
        }
        if (UpdateWorker::isComplete(m_offer))
            YLOG_WARN(logger(), "Giving up the download of %1 after %2 attempts", m_offer.version, m_downloadAttempts);
        emit updateAvailiable(false, ClientVersion());
        return;
    }
    ClientVersion v = ClientVersion::fromString(m_offer.version);
    v.forced = channel.forceUpdate;
    YLOG_TRACE(logger(), "Download of update complete");
    // Set before the signal, so a listener that calls install in response gets past its first
    // test.
    m_downloaded = true;
    m_downloadedChannel = channel;
    emit updateAvailiable(true, v);
}

void ClientUpdater::install()
{
    // Ignored until a download is ready, and while an installation is already requested.
    // install_failed clears both flags, so another attempt needs a new download first.
    if (!m_downloaded || m_installing)
        return;
    m_installing = true;
    YLOG_TRACE(logger(), "Updating");
    QMetaObject::invokeMethod(m_worker, "start_update", Qt::QueuedConnection,
                              Q_ARG(Yftp::Channel, m_downloadedChannel));
}

void ClientUpdater::install_failed(Error err)
{
    // The files went bad after the download: fetch them again at the next check.
    YLOG_WARN(logger(), "Update could not be installed: %1", err.message());
    m_installing = false;
    m_downloaded = false;
    emit updateError(err);
}

// Stops the thread but keeps the pointer, so the destructor still does its own clean-up.
void ClientUpdater::shutdown()
{
    if (m_thread)
        m_thread->stop(100, ServiceThread::Leak);
}
