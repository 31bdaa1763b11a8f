#pragma once

#include "clientversion.h"
#include "count.h"
#include "error.h"
#include "yftptypes.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;
class ServiceThread;
class UpdateWorker;

// Keeps the client current: checks the update channel at start and about
// once an hour while periodic checking is on, downloads a newer version
// through its worker and reports every result through updateAvailiable.
//
// All of the updater's state lives on the thread that made it (the GUI
// thread); the worker only ever gets channels by value and answers through
// queued signals.
class ClientUpdater : public QObject
{
    Q_OBJECT

public:
    using ResultCallback = std::function<void(bool newer, ClientVersion announced)>;

    // serverBase: the update server's scheme and authority; empty for Yftp::updateServerBase().
    ClientUpdater(const ClientVersion &current, const QString &channelKey, const QString &channel,
                  const QString &tempDir, const QByteArray &userAgent, QObject *parent = nullptr,
                  const QString &serverBase = QString());
    ~ClientUpdater() override;

    void setCallback(ResultCallback callback);
    // A check now, whether periodic checking is on or not.
    void check();
    // Periodic checking on (the client is idle) and off.
    void start();
    void stop();
    // Installs the verified download; at most once per process.
    void install();
    ClientVersion version() const { return m_announcedVersion; }
    // Quits the worker thread, waiting up to 100 ms.
    void shutdown();

    UpdateWorker *worker() const { return m_worker; }
    bool isBusy() const { return m_busy; }
    bool isDownloaded() const { return m_downloaded; }
    bool isInstalling() const { return m_installing; }
    bool isTimerActive() const;
    Yftp::Channel lastChannel() const { return m_lastChannel; }
    int downloadAttempts() const { return m_downloadAttempts; }

    static constexpr qint64 CheckIntervalSecs = 3600;
    // Failed downloads of one offer are retried this often, 5 s after the
    // first failure and twice as long after each further one.
    static constexpr int MaxDownloadRetries = 6;
    static constexpr qint64 FirstRetryMs = 5000;

    // Whether a periodic check is due at now (seconds) after a check that finished at lastFinished.
    static bool isDue(qint64 now, qint64 lastFinished) { return now - lastFinished > CheckIntervalSecs - 2; }
    // The same version with the same installer and script.
    static bool sameOffer(const Yftp::Channel &a, const Yftp::Channel &b);

public slots:
    void check_finished(Yftp::Channel channel);

signals:
    void updateAvailiable(bool newversion, ClientVersion version);
    void downloadProgress(Count completed, Count total);
    void updateError(Error err);

private slots:
    void download_finished(Yftp::Channel channel, Error err);
    void install_failed(Error err);

private:
    void setup_worker();
    void timer_step();
    void runCheck();
    void startDownload(const Yftp::Channel &channel);

    ClientVersion m_current;
    QString m_channelKey;
    QString m_channel;
    QString m_tempDir;
    QByteArray m_userAgent;
    QString m_serverBase;

    bool m_checkEnabled = false;
    bool m_busy = false;
    qint64 m_lastFinished = 0;
    QTimer *m_timer = nullptr;

    ClientVersion m_announcedVersion;
    UpdateWorker *m_worker = nullptr;
    ServiceThread *m_thread = nullptr;
    bool m_installing = false;
    Yftp::Channel m_lastChannel;
    // The newer offer being downloaded; a later failed check leaves it be.
    Yftp::Channel m_offer;
    bool m_downloaded = false;
    Yftp::Channel m_downloadedChannel;
    int m_downloadAttempts = 0;
    ResultCallback m_resultCallback = [](bool, ClientVersion) {};
};
