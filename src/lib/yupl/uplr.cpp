/*
 * Measures uploads and posts the measurements in batches from a thread of its own. submit() hands
 * a report to the reporter through a queued call, the reporter collects it in m_queue, and each
 * timer tick sends what has gathered as one JSON array. m_queue, the timer and the network manager
 * are used on the reporter's thread, so they need no lock; g_mutex guards the two process-wide
 * pointers. initialize() has to run before submit(), which otherwise drops the report.
 */
#include "uplr.h"

#include "clock.h"
#include "logging.h"
#include "requesturl.h"
#include "servicethread.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimerEvent>
#include <QUrlQuery>

namespace uplr {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("UPLR");
    return l;
}

QMutex g_mutex;
ServiceThread *g_thread = nullptr;
networkthread *g_reporter = nullptr;

} // namespace

// The first counted step only sets the starting point, as last_progress_time is still 0. Steps at
// 1000 ms (100 bytes), 1300 ms (200) and 1400 ms (300) give a longest pause of 300 with 100 bytes
// done before it. A repeated or smaller byte count changes nothing, so a stall with repeated
// counts is measured as one pause.
void report::progress(qint64 transferred)
{
    if (transferred <= last_progress_bytes)
        return;
    const qint64 now = yclock::nowMs();
    if (last_progress_time > 0 && now - last_progress_time > longest_pause) {
        longest_pause = now - last_progress_time;
        bytes_at_longest_pause = last_progress_bytes;
    }
    last_progress_time = now;
    last_progress_bytes = transferred;
}

// Empty xid, uri, error and random_data are left out of the object, while tags and metrics are
// written even when empty or zero.
QJsonObject report::to_json() const
{
    QJsonObject o;
    if (!xid.isEmpty())
        o.insert(QStringLiteral("xid"), xid);
    o.insert(QStringLiteral("tags"), QJsonArray::fromStringList(tags));
    if (!uri.isEmpty())
        o.insert(QStringLiteral("uri"), uri);
    if (error.isError())
        o.insert(QStringLiteral("error"), error.message());
    if (!random_data.isEmpty())
        o.insert(QStringLiteral("random_data"), QJsonObject::fromVariantMap(random_data));
    // Times are written relative to start: start 1000 and tls_time 1080 give a tls_setup of 80. A
    // tls_time of 0 means none was recorded and must stay 0, since the subtraction would give a
    // negative number.
    QJsonObject metrics{
        {QStringLiteral("tls_setup"), tls_time == 0 ? qint64(0) : tls_time - start},
        {QStringLiteral("total_bytes"), total_bytes},
        {QStringLiteral("total_time"), end - start},
        {QStringLiteral("transferred_bytes"), transferred_bytes},
        {QStringLiteral("time_to_first_byte"), time_to_first_byte},
        {QStringLiteral("longest_pause"), longest_pause},
        {QStringLiteral("resume_pos"), resume_pos},
        {QStringLiteral("transfer-ticks"),
         QJsonObject{{QStringLiteral("active"), active_ticks},
                     {QStringLiteral("idle"), idle_ticks},
                     {QStringLiteral("tick_len_ms"), TickMs}}},
        {QStringLiteral("request-ticks"),
         QJsonObject{{QStringLiteral("active"), active_ticks},
                     {QStringLiteral("idle"), idle_ticks + request_idle_ticks},
                     {QStringLiteral("tick_len_ms"), TickMs}}},
    };
    o.insert(QStringLiteral("metrics"), metrics);
    return o;
}

QString apiKey()
{
    return YWSettings::instance()->stringValue(settingkeys::StatsApiKey);
}

QUrl batchUrl(const QString &baseUrl)
{
    QString base = baseUrl;
    // Trailing slashes go first, as the path added below brings its own.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QUrl url(base + QStringLiteral("/stats/batch/desktop"));
    QUrlQuery query;
    // QUrlQuery expects values that are already percent-encoded. Without this, an "&" in the key
    // would end the value early, and a "+" could be read as a space.
    query.addQueryItem(QStringLiteral("apikey"), QString::fromLatin1(QUrl::toPercentEncoding(apiKey())));
    url.setQuery(query);
    return url;
}

QByteArray batchBody(const std::vector<std::shared_ptr<report>> &reports)
{
    QJsonArray array;
    for (const auto &r : reports) {
        if (r)
            array.append(r->to_json());
    }
    return QJsonDocument(array).toJson();
}

// ---------------------------------------------------------------- networkthread

networkthread::networkthread(QString baseUrl, QByteArray userAgent)
    : m_baseUrl(std::move(baseUrl)), m_userAgent(std::move(userAgent))
{
}

networkthread::~networkthread() = default;

// Has to run on the reporter's own thread, since a QObject timer can only be started there and the
// network manager belongs to the thread that makes it. The check on m_timer keeps a second call
// from starting another timer.
void networkthread::init()
{
    if (m_timer != -1)
        return;
    m_network = std::make_shared<YNetworkAccessManager>();
    m_timer = startTimer(yclock::realMs(PeriodMs), Qt::CoarseTimer);
}

void networkthread::report(std::shared_ptr<uplr::report> data)
{
    // Null reports stop here, so the count given to batchSent matches the entries that batchBody()
    // writes.
    if (data)
        m_queue.push_back(std::move(data));
}

void networkthread::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer) {
        QObject::timerEvent(event);
        return;
    }
    if (!m_queue.empty())
        send();
}

void networkthread::send()
{
    const std::vector<std::shared_ptr<uplr::report>> batch = m_queue;
    // The queue is emptied before the answer is known, so reports that arrive meanwhile go into
    // the next batch. A batch that fails is not queued again.
    m_queue.clear();
    const QByteArray body = batchBody(batch);
    const QUrl url = batchUrl(m_baseUrl);
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", m_userAgent);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    QNetworkReply *reply = m_network->post(request, body);
    const int count = int(batch.size());
    connect(reply, &QNetworkReply::finished, this, [this, reply, count] {
        // Without an HTTP answer the attribute is an invalid QVariant, which toInt() turns into 0.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The key stays out of the log.
        YLOG_TRACE(logger(), "Statistics batch of %1 : %2 %3", count, status, Yftp::logUrl(reply->url()));
        // The reply is the sender of the signal being handled, so it is deleted later from the
        // event loop rather than here.
        reply->deleteLater();
        emit batchSent(count, status);
    });
}

// ---------------------------------------------------------------- process-wide

void initialize(const QString &baseUrl, const QByteArray &userAgent)
{
    QMutexLocker lock(&g_mutex);
    if (g_reporter)
        return;
    // Queued calls copy their arguments by registered type, so this has to come before the first
    // submit().
    qRegisterMetaType<std::shared_ptr<uplr::report>>("std::shared_ptr<uplr::report>");
    g_reporter = new networkthread(baseUrl, userAgent);
    g_thread = new ServiceThread(QStringLiteral("uplr"));
    g_thread->start(QThread::InheritPriority);
    g_reporter->moveToThread(g_thread);
    // Queued after moveToThread(), so that init() runs on the new thread and not on the caller's.
    QMetaObject::invokeMethod(g_reporter, "init", Qt::QueuedConnection);
}

networkthread *instance()
{
    QMutexLocker lock(&g_mutex);
    return g_reporter;
}

void submit(std::shared_ptr<report> data)
{
    networkthread *reporter = instance();
    if (reporter)
        QMetaObject::invokeMethod(reporter, "report", Qt::QueuedConnection,
                                  Q_ARG(std::shared_ptr<uplr::report>, std::move(data)));
}

// Asks for no last send, so reports gathered since the last tick are not flushed by this call.
void shutdown()
{
    QMutexLocker lock(&g_mutex);
    if (g_thread)
        g_thread->stop(100, ServiceThread::Leak);
}

} // namespace uplr
