/*
 * Looks up checksums in two local databases and sends the figures of the search to the maintenance
 * service. check() takes one list, and repeated check_next() calls walk it until it ends or the
 * task is cancelled. The last call goes on to report(), which fetches a token asynchronously;
 * post_stats() then sends the request and onStatsPosted() ends the task. Failures of the report
 * are only logged and leave the hits in results untouched. Early exits on that path must still
 * call callFinished(), or the owner would keep the task as running.
 */
#include "reuploadtask.h"

#include "clock.h"
#include "listtasks.h"
#include "logging.h"
#include "tokendestination.h"
#include "ynetworkaccessmanager.h"
#include "yauth.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("RUPT");
    return l;
}

} // namespace

// Opens the connection by name if it is not open yet, and takes the first matching row even when
// several files share the checksum. A failed query gives the same empty pair as no match, so the
// caller simply goes on to the next database.
QPair<QString, QString> scandb::lookup_checksum(const QString &checksum)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, true));
    query.prepare(QStringLiteral("SELECT path FROM files WHERE checksum = :checksum"));
    query.bindValue(QStringLiteral(":checksum"), checksum);
    if (!query.exec()) {
        qDebug() << Q_FUNC_INFO << "query::error" << query.lastError().driverText();
        return {};
    }
    if (query.next())
        return {QStringLiteral("scan"), query.value(0).toString()};
    return {};
}

QPair<QString, QString> syncdb::lookup_checksum(const QString &checksum)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, true));
    query.prepare(QStringLiteral("SELECT ywc_localpath FROM ywt_files WHERE ywc_checksum = :checksum"));
    query.bindValue(QStringLiteral(":checksum"), checksum);
    if (query.exec() && query.next())
        return {QStringLiteral("sync"), query.value(0).toString()};
    return {};
}

reuploadtask::reuploadtask(QString scanDbPath, QString syncDbPath) : abstracetask(Key)
{
    // The maintenance host receives the account's token like the file service.
    ytoken::setOriginProvider(QStringLiteral("maintenance"),
                              [] { return QList<QUrl>{Yftp::MaintenanceRequest::serviceBase()}; });
    // The order sets the priority: check_next() stops at the first hit, so a checksum present in
    // both databases is reported as "scan" only.
    databases.push_back(std::make_shared<scandb>(std::move(scanDbPath), QStringLiteral("scandb-reuploadtask")));
    databases.push_back(std::make_shared<syncdb>(std::move(syncDbPath), QStringLiteral("syncdb-reuploadtask")));
}

reuploadtask::~reuploadtask()
{
    databases.clear(); // closes the connections on this thread
}

void reuploadtask::start()
{
    // The worker calls start() on every step for each running task; the flag keeps the checksum
    // list from being requested again.
    if (started)
        return;
    started = true;
    if (requestChecksums)
        requestChecksums();
}

void reuploadtask::setError(Error err)
{
    error = std::move(err);
}

void reuploadtask::check(std::vector<QString> list)
{
    YLOG_TRACE(logger(), "checking %1 checksums", int(list.size()));
    m_checked = true;
    // The count is taken before the cut: of a list of 7000, 5000 are looked up, but looked_for is
    // reported as 7000.
    m_lookedFor = int(list.size());
    if (list.size() > size_t(MaxChecksums)) {
        YLOG_WARN(logger(), "Looking up %1 of %2 checksums", MaxChecksums, int(list.size()));
        list.resize(MaxChecksums);
    }
    checksums = std::move(list);
    m_t0 = yclock::nowMs();
    m_next = 0;
    m_found = 0;
    if (checksums.empty()) {
        callFinished();
        return;
    }
    for (const auto &database : databases) {
        if (!database->open())
            break;
    }
    m_checking = true;
}

bool reuploadtask::check_next()
{
    if (!m_checking)
        return false;
    bool stop = false;
    // With 45 checksums the calls handle 20, 20 and 5 and return true, true and false. A full
    // chunk pauses 20 times for 50 nominal ms, so it takes at least one nominal second.
    for (int n = 0; n < ChunkSize && m_next < checksums.size(); ++n) {
        const QString &checksum = checksums[m_next++];
        // An empty text names no content (rows not uploaded yet carry none).
        for (const auto &database : checksum.isEmpty() ? std::vector<std::shared_ptr<db>>() : databases) {
            const QPair<QString, QString> hit = database->lookup_checksum(checksum);
            if (!hit.first.isEmpty()) {
                results.push_back({checksum, hit.first, hit.second});
                ++m_found;
                break;
            }
        }
        QThread::msleep(ulong(yclock::realMs(PauseMs)));
        // Asked after each checksum rather than each chunk, so a cancel waits for one look-up and
        // pause at most. The figures gathered so far are still reported.
        if (cancelled && cancelled()) {
            stop = true;
            break;
        }
    }
    if (!stop && m_next < checksums.size())
        return true;
    m_checking = false;
    report(m_found, m_lookedFor, yclock::nowMs() - m_t0);
    return false;
}

void reuploadtask::check_all(std::vector<QString> list)
{
    check(std::move(list));
    while (check_next()) {
    }
}

QByteArray reuploadtask::stats_body(int found, int lookedFor, qint64 durationMs)
{
    QJsonObject stats;
    stats.insert(QStringLiteral("found"), found);
    stats.insert(QStringLiteral("looked_for"), lookedFor);
    stats.insert(QStringLiteral("duration_ms"), durationMs);
    return QByteArrayLiteral("stats=") + QJsonDocument(stats).toJson(QJsonDocument::Indented);
}

QUrl reuploadtask::stats_url(const QString &username)
{
    // The name becomes a single path segment. Percent-encoding leaves dots as they are, so "." and
    // ".." would be resolved as path steps and lead to another address.
    if (username.isEmpty() || username == QLatin1String(".") || username == QLatin1String("..")
        || username.contains(QLatin1Char('/')) || username.contains(QLatin1Char('\\')))
        return QUrl();
    const QUrl base = Yftp::MaintenanceRequest::serviceBase();
    // Joined in encoded form so that the escapes survive: the user "a b" gives the path
    // /opin/tasks/a%20b/UPLOAD_CHECKSUMS/storeTaskStats.
    return QUrl::fromEncoded(base.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::StripTrailingSlash)
                             + "/opin/tasks/" + QUrl::toPercentEncoding(username)
                             + "/UPLOAD_CHECKSUMS/storeTaskStats");
}

void reuploadtask::report(int found, int lookedFor, qint64 duration)
{
    YLOG_DEBUG(logger(), "found %1/%2 checksums in %3ms", found, lookedFor, duration);
    network = std::make_shared<YNetworkAccessManager>();
    store = yauth::make_store();
    if (!store->manager_handle()) {
        YLOG_TRACE(logger(), "Unable to get token for task report: %1", QStringLiteral("not signed in"));
        callFinished();
        return;
    }
    // The token may arrive after the worker has dropped the task. A weak pointer lets the callback
    // notice this and does not prolong the task's life.
    std::weak_ptr<abstracetask> weak = shared_from_this();
    store->get([weak, found, lookedFor, duration](std::shared_ptr<yauth::token> token,
                                                   std::shared_ptr<yauth::error> err) {
        if (auto self = std::static_pointer_cast<reuploadtask>(weak.lock()))
            self->post_stats(std::move(token), std::move(err), found, lookedFor, duration);
    });
}

void reuploadtask::post_stats(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> err, int found,
                              int lookedFor, qint64 duration)
{
    if (!token || !token->is_complete()) {
        YLOG_TRACE(logger(), "Unable to get token for task report: %1", err ? err->message() : QString());
        callFinished();
        return;
    }
    const QUrl url = stats_url(store->username());
    // The address is judged before authorize() below, so a refused destination never gets a
    // request carrying the token.
    const Error destination = url.isEmpty() ? Error(Error::InvalidRequest, QStringLiteral("No user for the task report"))
                                            : ytoken::tokenDestinationError(url);
    if (destination.isError()) {
        YLOG_WARN(logger(), "Not posting reupload stats: %1", destination.message());
        callFinished();
        return;
    }
    QNetworkRequest request(url);
    token->authorize(request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    // When the server falls silent, the time-out aborts the reply, which still emits finished, so
    // the task ends without an answer too.
    request.setTransferTimeout(yclock::limitMs(60000));
    QNetworkReply *reply = network->post(request, stats_body(found, lookedFor, duration));
    YLOG_TRACE(logger(), "posting reupload stats: %1", url.toString());
    if (!reply) {
        callFinished();
        return;
    }
    std::weak_ptr<abstracetask> weak = shared_from_this();
    QObject::connect(reply, &QNetworkReply::finished, reply, [weak, reply, url] {
        if (auto self = std::static_pointer_cast<reuploadtask>(weak.lock()))
            self->onStatsPosted(reply, url);
        else
            reply->deleteLater();
    });
}

void reuploadtask::onStatsPosted(QNetworkReply *reply, const QUrl &url)
{
    YLOG_TRACE(logger(), "posted reupload stats: %1 %2",
               reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), url.toString());
    // The reply is still emitting its signal here, so it may only be deleted once control is back
    // in the event loop.
    reply->deleteLater();
    callFinished();
}
