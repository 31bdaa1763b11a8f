#pragma once

#include "error.h"

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <vector>

class YNetworkAccessManager;

// Reports of upload performance: one record per measured upload request, and
// a reporter on a thread of its own that posts the records it has collected
// to the statistics service every 5000 ms ("/stats/batch/desktop").
namespace uplr {

struct report
{
    QString xid;
    QString uri;
    QStringList tags;
    Error error;
    qint64 total_bytes = 0;
    qint64 transferred_bytes = 0;
    qint64 time_to_first_byte = 0;
    qint64 resume_pos = 0;
    QVariantMap random_data;
    qint64 start = 0;
    qint64 end = 0;
    qint64 tls_time = 0;
    qint64 last_progress_time = 0;
    qint64 last_progress_bytes = 0;
    qint64 longest_pause = 0;
    qint64 bytes_at_longest_pause = 0;
    int active_ticks = 0;
    int idle_ticks = 0;
    int request_idle_ticks = 0;

    static constexpr int TickMs = 50;

    // One progress step: only an increase counts; the time between two
    // counted steps may become the longest pause.
    void progress(qint64 transferred);
    QJsonObject to_json() const;
};

// The statistics service's key: the setting "security/statsApiKey" (the
// service's published key by default).
QString apiKey();
// The batch address for a base URL, with the key as "apikey".
QUrl batchUrl(const QString &baseUrl);
// The batch body: an indented JSON array of the reports, in order.
QByteArray batchBody(const std::vector<std::shared_ptr<report>> &reports);

class networkthread : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 PeriodMs = 5000;

    networkthread(QString baseUrl, QByteArray userAgent);
    ~networkthread() override;
    QString baseUrl() const { return m_baseUrl; }

public slots:
    void init();
    void report(std::shared_ptr<uplr::report> data);

signals:
    // After a batch of count reports was sent (status 0 when no answer came).
    void batchSent(int count, int status);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void send();

    QString m_baseUrl;
    int m_timer = -1;
    QByteArray m_userAgent;
    std::vector<std::shared_ptr<uplr::report>> m_queue;
    std::shared_ptr<YNetworkAccessManager> m_network;
};

// Makes the process-wide reporter and its thread once; later calls do nothing.
void initialize(const QString &baseUrl, const QByteArray &userAgent);
// The process-wide reporter (null before initialize).
networkthread *instance();
// Queues a report to the reporter, from any thread.
void submit(std::shared_ptr<report> data);
// Quits the reporter's thread, waiting at most 100 ms.
void shutdown();

} // namespace uplr

Q_DECLARE_METATYPE(std::shared_ptr<uplr::report>)
