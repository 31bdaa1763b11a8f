/*
 * Gathers crash dumps, databases and logs into a report, leaves out what the bookkeeping rules
 * out, and uploads a report handed back to it. After add_files(), push_uploads() is the hub: it
 * runs again after each checksum answer and each finished upload, and moves items from m_waiting
 * through m_checksumming and m_queue to m_running. Once these are empty, push_finished() frees the
 * worker and the copies, and end() announces the result a single time. setServer() and
 * setCopyFiles() must come before add_files() to hold for the whole report.
 */
#include "crashreporter.h"

#include "checksummer.h"
#include "clock.h"
#include "filesystem.h"
#include "logging.h"
#include "requestcontext.h"
#include "requesturl.h"
#include "servicehosts.h"
#include "servicethread.h"
#include "shareddata.h"
#include "tokendestination.h"
#include "ynetworkaccessmanager.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>

namespace Crashreporter {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("CR");
    return l;
}

// The plain files of a folder, links left out: a report carries the
// client's own files, never what a link in its folders points at.
QStringList plainFiles(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
}

QString lastPart(const QString &path)
{
    return path.split(QLatin1Char('/')).last();
}

// Whole seconds rounded down, also before 1970, where plain integer division would round towards
// zero: 1500 ms gives 1, -1500 ms gives -((1500 + 999) / 1000) = -2.
qint64 modifiedSecs(const QFileInfo &info)
{
    const qint64 ms = info.lastModified().toMSecsSinceEpoch();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// Every reporter keeps a bookkeeping connection of its own, so that two
// reporters alive at once (on two threads) never close each other's.
QString nextConnectionName()
{
    // Atomic because reporters may be constructed on different threads. The first gets "cdb", the
    // second "cdb_1", the third "cdb_2"; numbers are not reused within a process.
    static std::atomic<int> counter{0};
    const int n = counter++;
    return n == 0 ? QStringLiteral("cdb") : QStringLiteral("cdb_%1").arg(n);
}

} // namespace

// Owner and host start as the user name and the configured web host until setServer() replaces
// them. m_created stamps each file this reporter collects, and m_sessionKey, the construction time
// as ISO text, goes unchanged into each of its requests, so both identify the reporter rather than
// a single upload.
Reporter::Reporter(YNetworkAccessManager *network, const QString &userName, const QString &appDir,
                   const QString &userAgent, QObject *parent)
    : QObject(parent), m_userName(userName), m_appDir(appDir), m_userAgent(userAgent),
      m_created(quint32(yclock::nowSecs())),
      m_cache(std::make_unique<ReportCache>(appDir + QStringLiteral("/c.db"), nextConnectionName())),
      m_network(network), m_owner(userName), m_host(ensureScheme(serviceHosts().web)),
      m_apiKey(YWSettings::instance()->stringValue(settingkeys::DiagnosticsApiKey).toLatin1()),
      m_sessionKey(yclock::now().toString(Qt::ISODate).toLatin1())
{
    // Both registrations must precede the first upload: the checksum request and its answer cross
    // threads through queued calls, and Qt can queue only argument types it knows.
    registerMetaTypes();
    Yftp::Checksummer::registerMetaTypes();
}

// Emptying m_running and disconnecting before abort() keeps net_finished() from running on a
// half-destroyed reporter, since abort() may emit finished() at once. The worker is joined before
// the members it reports to go away. No finished() signal is emitted from here.
Reporter::~Reporter()
{
    const QList<QNetworkReply *> replies = m_running.keys();
    m_running.clear();
    for (QNetworkReply *reply : replies) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    release_checksum_worker();
    m_cache->close();
}

// --- collection ----------------------------------------------------------------

QStringList Reporter::ownDatabaseNames()
{
    return {QStringLiteral("mm.db"),  QStringLiteral("sm.db"),   QStringLiteral("um.db"),  QStringLiteral("dl.db"),
            QStringLiteral("dlq.db"), QStringLiteral("jobs.db"), QStringLiteral("dlsq.db"), QStringLiteral("main.db")};
}

// Works in three steps: list the files on disk, merge them with the rows of the cache, then
// describe the session. If the cache cannot be opened or listed, the result carries just the
// error, with no files and a default session that is already marked handled, so nothing would be
// sent for it.
FullReport Reporter::collect(int mask)
{
    FullReport report;
    report.deleteCrashDumps = true;
    QList<ReportFile> files;
    const QString logDir = m_appDir + QStringLiteral("/log");

    if (mask & CollectCrashDumps) {
        for (const QString &name : plainFiles(logDir)) {
            if (name.contains(QLatin1String("minidump_")) && name.endsWith(QLatin1String(".dmp")))
                files << ReportFile(CrashDump, logDir + QLatin1Char('/') + name, m_created);
        }
    }

    // Both the "db" subfolder and the application folder itself are searched, so the same file
    // name can turn up twice with different paths. Only names from ownDatabaseNames() pass; a
    // database of another name is left out and logged.
    if (mask & CollectDatabases) {
        const QStringList own = ownDatabaseNames();
        for (const QString &folder : {m_appDir + QStringLiteral("/db"), m_appDir}) {
            if (!QFileInfo(folder).isDir()) {
                qDebug() << "database file location does not exist" << folder;
                continue;
            }
            for (const QString &name : plainFiles(folder)) {
                const QString path = folder + QLatin1Char('/') + name;
                // The reporter's own bookkeeping file is passed over before the name check, so it
                // is not logged as a foreign database.
                if (!name.endsWith(QLatin1String(".db")) || path.endsWith(QLatin1String("c.db")))
                    continue;
                if (!own.contains(name)) {
                    YLOG_DEBUG(logger(), "Not a database of the client, left out: %1", Log::escaped(path));
                    continue;
                }
                files << ReportFile(Database, path, m_created);
            }
        }
    }

    if (mask & CollectLogFiles) {
        // Matches one digit from 1 to 9 after ".log.": "a.log.1" and "a.log.9" are taken,
        // "a.log.0" and "a.log.10" are not. \A and \z with the dot option tie the pattern to the
        // whole name, even one containing a line break.
        static const QRegularExpression rolled(QStringLiteral("\\A.*\\.log\\.[1-9]\\z"),
                                               QRegularExpression::DotMatchesEverythingOption);
        for (const QString &name : plainFiles(logDir)) {
            if (rolled.match(name).hasMatch() || name.endsWith(QLatin1String(".log")))
                files << ReportFile(LogFile, logDir + QLatin1Char('/') + name, m_created);
        }
        // Nested under CollectLogFiles, so a mask of 8 alone collects nothing, while 2 | 8 = 10
        // adds the helper logs to the client's own.
        if (mask & CollectHelperLogs) {
            const QString shared = platform::shared_data_dir();
            for (const char *name : {"VssRequester.log", "YShellExt.log"}) {
                if (shared.isEmpty())
                    break;
                const QString path = shared + QStringLiteral("/Yelvo/") + QLatin1String(name);
                const QFileInfo info(path);
                if (info.isFile() && !info.isSymLink())
                    files << ReportFile(LogFile, path, m_created);
            }
        }
    }

    // With no file found the cache is left alone, so an empty collection cannot fail on the
    // database.
    if (!files.isEmpty()) {
        if (!m_cache->isOpen()) {
            const Error opened = m_cache->open();
            if (opened.isError()) {
                qDebug() << "unable to open cache" << opened.message();
                FullReport failed;
                failed.error = opened;
                return failed;
            }
        }
        QList<ReportFile> stored;
        const Error listed = m_cache->list(&stored);
        if (listed.isError()) {
            qDebug() << "unable to get cache list" << listed.message();
            FullReport failed;
            failed.error = listed;
            return failed;
        }
        for (const ReportFile &found : qAsConst(files)) {
            // Path and time together identify a row. A file without a matching row is new and goes
            // into the report as found, with no attempts.
            auto row = std::find_if(stored.cbegin(), stored.cend(), [&found](const ReportFile &s) {
                return s.path == found.path && s.time == found.time;
            });
            if (row == stored.cend()) {
                report.files << found;
                continue;
            }
            // The comparison is strict: with MaxAttempts at 5, a row with 5 attempts is still
            // offered and one with 6 is left out. A file already uploaded is left out whatever its
            // count.
            if (row->known || row->attempts > MaxAttempts)
                continue;
            // The row speaks for the file: its size, attempts and state.
            ReportFile again = found;
            again.size = row->size;
            again.attempts = row->attempts;
            again.known = row->known;
            report.files << again;
        }
    }

    // Built even when no file was collected, so a report without files still carries a session
    // description.
    report.session = SessionInfo::make_session_info(QCoreApplication::applicationVersion());

    YLOG_INFO(logger(), "Report of %1 files from %2", report.files.size(), Log::escaped(m_appDir));
    for (const ReportFile &f : qAsConst(report.files))
        YLOG_INFO(logger(), "%1", describe_item(f));
    return report;
}

// Looks at the merged list, so a dump that collect() left out because of its row does not count as
// a crash here.
bool Reporter::hasCrash(const FullReport &report)
{
    return std::any_of(report.files.cbegin(), report.files.cend(),
                       [](const ReportFile &f) { return f.type == CrashDump; });
}

// The path is escaped because the text goes into the log. Any type other than a crash dump or a
// log file is labelled as a database.
QString Reporter::describe_item(const ReportFile &file)
{
    const QString path = Log::escaped(file.path);
    switch (file.type) {
    case CrashDump: return QStringLiteral("Crash : %1 - %2 - %3").arg(path).arg(file.size).arg(file.time);
    case LogFile: return QStringLiteral("Logfile : %1 - %2 - %3").arg(path).arg(file.size).arg(file.time);
    default: return QStringLiteral("Database : %1 - %2 - %3").arg(path).arg(file.size).arg(file.time);
    }
}

// --- addresses ---------------------------------------------------------------------

void Reporter::setServer(int port, const QString &owner, const QString &host)
{
    // The port is a fallback: upload_url() uses it only when the host names none. Uploads already
    // started keep their address.
    m_port = port;
    m_owner = owner;
    m_host = ensureScheme(host);
}

// Takes mask values as well as file types: 8 (helper logs) and 15 (everything) share the "logfile"
// name. Combinations such as 3 give an empty string.
QString Reporter::kind_name(int type)
{
    switch (type) {
    case 1: return QStringLiteral("crash");
    case 2:
    case 8:
    case 15: return QStringLiteral("logfile");
    case 4: return QStringLiteral("database");
    default: return QString();
    }
}

QUrl Reporter::upload_url(const QString &kind, const QString &fileName, Error *error) const
{
    Error err;
    // The parts are encoded one by one before they are joined with slashes. After the first
    // failure the remaining ones are skipped, so err keeps that first error for the check below.
    const QByteArray owner = Yftp::encodePathSegment(m_owner, &err);
    const QByteArray kindPart = err.isError() ? QByteArray() : Yftp::encodePathSegment(kind, &err);
    const QByteArray name = err.isError() ? QByteArray() : Yftp::encodePathSegment(fileName, &err);
    const QUrl server(m_host);
    if (!err.isError() && (!server.isValid() || server.host().isEmpty()))
        err = Error(Error::InvalidRequest, QStringLiteral("No diagnostics server"));
    if (err.isError()) {
        if (error)
            *error = Error(Error::InvalidRequest,
                           QStringLiteral("No upload address for %1/%2/%3").arg(m_owner, kind, fileName));
        return QUrl();
    }
    // Reports travel encrypted; only a loopback test server is spoken to in plain.
    const bool plain = server.scheme() == QLatin1String("http") && ytoken::isLoopbackUrl(server);
    const QString scheme = plain ? QStringLiteral("http") : QStringLiteral("https");
    const int port = server.port(m_port);
    QUrl url;
    url.setScheme(scheme);
    url.setHost(server.host());
    if (port > 0 && port != (plain ? 80 : 443))
        url.setPort(port);
    // TolerantMode keeps the percent sequences made above. The default mode of setPath() would
    // take them for plain text and encode the percent sign again, turning "%20" into "%2520".
    url.setPath(QStringLiteral("/diagnostics/upload/") + QString::fromLatin1(owner) + QLatin1Char('/')
                    + QString::fromLatin1(kindPart) + QLatin1Char('/') + QString::fromLatin1(name),
                QUrl::TolerantMode);
    if (error)
        *error = Error();
    return url;
}

// Used for the session description and for files alike. The checksum and size must describe
// exactly the body that is posted, so callers pass values taken from those same bytes or from the
// file that will be streamed.
QNetworkRequest Reporter::build_request(const QUrl &url, const QByteArray &checksum, qint64 size) const
{
    QNetworkRequest request(url);
    request.setRawHeader("x-yelvo-crashlogger-apikey", m_apiKey);
    request.setRawHeader("x-yelvo-crashlogger-session-key", m_sessionKey);
    request.setRawHeader("x-yelvo-crashlogger-checksum", checksum);
    request.setRawHeader("x-yelvo-crashlogger-size", QByteArray::number(size));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, size);
    request.setRawHeader("User-agent", m_userAgent.toLatin1());
    return request;
}

// --- upload --------------------------------------------------------------------------

YNetworkAccessManager *Reporter::network()
{
    // m_network is a QPointer and turns null if the caller's access object is destroyed. Later
    // uploads then go through an own object, made on first need and kept until the reporter goes.
    if (m_network)
        return m_network.data();
    if (!m_ownNetwork)
        m_ownNetwork = std::make_unique<YNetworkAccessManager>();
    return m_ownNetwork.get();
}

QString Reporter::copyFolder() const
{
    return m_copyDir ? m_copyDir->path() : QString();
}

// On success copyPath is set and size is taken again from the copy. On a failure copyPath stays
// empty, which makes the later steps hash and upload the original instead, so a failed copy does
// not cost the report the file.
void Reporter::prepare_copy(ReportFile &file, int index)
{
    if (!m_copyDir) {
        // A folder of this report's own, made afresh (mode 0700) below the
        // client's private temporary folder and removed with the report.
        QString base = YWSettings::instance()->tempDir();
        if (base.isEmpty())
            base = QDir::tempPath();
        auto dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/report-XXXXXX"));
        if (!dir->isValid()) {
            qDebug() << "Error copying " << file.path << dir->errorString();
            return;
        }
        m_copyDir = std::move(dir);
    }
    // The index keeps equal names apart: "main.db" from the "db" folder and from the application
    // folder may become "3-main.db" and "4-main.db". The name sent to the service still comes from
    // the original path.
    const QString target = m_copyDir->path() + QStringLiteral("/%1-").arg(index) + lastPart(file.path);
    if (QFileInfo::exists(target))
        QFile::remove(target);
    if (!FileSystem::CopyFile(file.path, target)) {
        qDebug() << "Error copying " << file.path << target;
        return;
    }
    // The copy is made readable and writable for its owner alone, whatever mode the original had.
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.copyPath = target;
    file.size = QFileInfo(target).size();
}

// Inserts or updates depending on whether the row exists, so offering the same file again does not
// add a second row. A failure is only logged and does not hold up the upload.
void Reporter::record(const ReportFile &file, const char *insertFailure, const char *updateFailure)
{
    const bool stored = m_cache->contains(file);
    const Error err = stored ? m_cache->update(file) : m_cache->insert(file);
    if (err.isError())
        YLOG_WARN(logger(), QLatin1String(stored ? updateFailure : insertFailure), err.message());
}

void Reporter::add_files(Crashreporter::FullReport report)
{
    // Also refuses a report after an abort() that came before it, since that already set m_ended.
    // The refused report produces no signals.
    if (m_added || m_ended) {
        YLOG_WARN(logger(), "A reporter uploads one report; this one is taken");
        return;
    }
    m_added = true;
    m_waiting = report.files;
    m_session = report.session;
    m_deleteCrashDumps = report.deleteCrashDumps;
    // A report from another reporter, or one built by hand, may arrive with this cache still
    // closed. If opening fails, the upload goes on without bookkeeping.
    if (!m_waiting.isEmpty() && !m_cache->isOpen()) {
        const Error opened = m_cache->open();
        if (opened.isError())
            YLOG_WARN(logger(), "Unable to open the report bookkeeping: %1", opened.message());
    }
    for (int i = 0; i < m_waiting.size(); ++i) {
        ReportFile &f = m_waiting[i];
        // By default only names ending in ".log" are copied, so "main.log" is and "main.log.3" or
        // "dl.db" is not, unless setCopyFiles(true) was called. Crash dumps are never copied. A
        // copy stays fixed between hashing and sending, while a live log may grow.
        if ((f.type == LogFile || f.type == Database)
            && (m_copyAll || f.path.endsWith(QLatin1String(".log"))))
            prepare_copy(f, i);
        // The row has to exist before the upload, because the later steps only call update(). A
        // file with earlier attempts already came from a row.
        if (f.attempts == 0)
            record(f, "Unable to insert file %1", "Unable to update file %1");
    }
    push_uploads();
}

// Can be called at any time after add_files(): each stage starts only what its limits allow, and
// the last line ends the report if nothing is left. After an abort the stages are skipped and only
// that final check remains.
void Reporter::push_uploads()
{
    // Checksums, one at a time in report order.
    while (!m_aborted && m_checksumming.isEmpty() && !m_waiting.isEmpty()) {
        ReportFile f = m_waiting.takeFirst();
        const QString hashPath = f.copyPath.isEmpty() ? f.path : f.copyPath;
        const QFileInfo info(hashPath);
        f.size = info.size();
        UploadItem item;
        item.id = m_nextId++;
        item.file = f;
        // The worker is made at the first file, so a report with only a session starts no thread.
        // It has no parent, as Qt does not move an object with a parent to another thread. The
        // queued connection brings the answers back to the reporter's thread.
        if (!m_checksumWorker) {
            m_checksumThread = new ServiceThread(QStringLiteral("crashreport-checksum"));
            m_checksumWorker = new Yftp::ChecksumThread();
            m_checksumThread->start(QThread::InheritPriority);
            m_checksumWorker->moveToThread(m_checksumThread);
            connect(m_checksumWorker, &Yftp::ChecksumThread::completed, this, &Reporter::checksum_finished,
                    Qt::QueuedConnection);
        }
        auto *r = new Yftp::ChecksumRequest;
        r->id = item.id;
        r->path = hashPath;
        r->modified = modifiedSecs(info);
        r->size = f.size;
        m_checksumming.insert(hashPath, item);
        // Until it is answered the request belongs to this set; checksum_finished() or
        // release_checksum_worker() deletes it.
        m_requests.insert(r);
        // The slot is found by its name at run time, so renaming it or its argument type would
        // still compile but leave the checksum unanswered and the report unfinished.
        QMetaObject::invokeMethod(m_checksumWorker, "startChecksumming", Qt::QueuedConnection,
                                  Q_ARG(Yftp::ChecksumRequest *, r));
    }

    // The session description, once, before the files.
    if (!m_aborted && !m_session.handled) {
        // Set before sending, so the passes that follow do not send it again. File checksums
        // arrive through the event loop, so on the first pass m_queue is still empty and the
        // session goes out ahead of the files.
        m_session.handled = true;
        if (m_session.error.isError())
            qDebug() << "Sessiondata error..." << m_session.error.message();
        else
            start_session_upload();
    }

    // The session upload sits in m_running too and takes one of the three places, leaving two for
    // files while it runs. An item that cannot be started takes no place, and the loop moves on to
    // the next.
    while (!m_aborted && m_running.size() < MaxRunningUploads && !m_queue.isEmpty())
        start_file_upload(m_queue.takeFirst());

    push_finished();
}

// The body is built in memory, so its MD5 is computed here without the worker. If no address can
// be made, the error is kept as the report's failure and the files still get their turn.
void Reporter::start_session_upload()
{
    const QByteArray body = m_session.toXml();
    const QByteArray md5 = QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    Error err;
    const QUrl url = upload_url(QStringLiteral("info"), QStringLiteral("sessiondata.xml"), &err);
    if (url.isEmpty()) {
        YLOG_WARN(logger(), "Session description not sent: %1", err.message());
        if (!m_failure.isError())
            m_failure = err;
        return;
    }
    QNetworkReply *reply = network()->post(build_request(url, md5, body.size()), body);
    UploadItem item;
    item.isSession = true;
    item.id = m_nextId++;
    item.reply = reply;
    m_running.insert(reply, item);
    connect(reply, &QNetworkReply::uploadProgress, this,
            [this, reply](qint64 sent, qint64 total) { upload_progress(reply, sent, total); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { net_finished(reply); });
    emit started(item.id, body.size(), QStringLiteral("session_data"));
    YLOG_TRACE(logger(), "Started : %1", url.toString());
}

void Reporter::start_file_upload(UploadItem item)
{
    Error err;
    // Kind and name come from the original path, while the bytes below come from the copy when
    // there is one.
    const QUrl url = upload_url(kind_name(item.file.type), lastPart(item.file.path), &err);
    if (url.isEmpty()) {
        YLOG_WARN(logger(), "Not sent: %1", err.message());
        if (!m_failure.isError())
            m_failure = err;
        return;
    }
    const QString source = item.file.copyPath.isEmpty() ? item.file.path : item.file.copyPath;
    auto *body = new QFile(source);
    // A file that can no longer be opened is dropped here without started() or completed(), and
    // the rest of the queue goes on.
    if (!body->open(QIODevice::ReadOnly)) {
        qDebug() << "Unable to open file " << item.file.path << QFileInfo::exists(source);
        delete body;
        return;
    }
    QNetworkReply *reply =
        network()->post_device(build_request(url, item.file.checksum.toLatin1(), item.file.size), body);
    // The body goes with its reply.
    body->setParent(reply);
    item.body = body;
    item.reply = reply;
    item.file.attempts += 1;
    m_running.insert(reply, item);
    connect(reply, &QNetworkReply::uploadProgress, this,
            [this, reply](qint64 sent, qint64 total) { upload_progress(reply, sent, total); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { net_finished(reply); });
    emit started(item.id, item.file.size, item.file.path);
    YLOG_TRACE(logger(), "Started : %1", url.toString());
}

void Reporter::checksum_finished(Yftp::ChecksumRequest *r, Error e, QString result)
{
    // Ownership is checked by pointer before r is read, since a request no longer in the set may
    // already have been deleted.
    if (!m_requests.remove(r))
        return;
    auto it = m_checksumming.find(r->path);
    if (it == m_checksumming.end() || it->id != r->id) {
        delete r;
        return;
    }
    UploadItem item = it.value();
    // Removing the entry frees the single checksum place, which lets push_uploads() below take the
    // next waiting file.
    m_checksumming.erase(it);
    item.file.checksum = result;
    delete r;
    // A file that could not be hashed is saved and dropped, not retried in this report; the others
    // continue.
    if (e.isError()) {
        YLOG_WARN(logger(), "Error checksumming %1 - %2", e.message(), Log::escaped(item.file.path));
        const Error saved = m_cache->update(item.file);
        if (saved.isError())
            YLOG_WARN(logger(), "Unable to save file %1", saved.message());
    } else {
        m_queue.append(item);
    }
    push_uploads();
}

void Reporter::upload_progress(QNetworkReply *reply, qint64 sent, qint64 total)
{
    // A reply already taken out of the table has no id to report, so late progress is ignored.
    const auto it = m_running.constFind(reply);
    if (it != m_running.constEnd())
        emit progress(it->id, sent, total);
}

void Reporter::net_finished(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    auto it = m_running.find(reply);
    if (it == m_running.end())
        return;
    UploadItem item = it.value();
    // Taken out before anything else happens, which frees an upload place and makes a second
    // finished() of the same reply harmless. The local copy of the item serves the rest of the
    // method.
    m_running.erase(it);
    const QString url = reply->url().toString();
    if (m_aborted)
        YLOG_TRACE(logger(), "Aborted %1", url);
    else
        YLOG_TRACE(logger(), "Done %1 %2", status, url);

    // Just an error-free 200 counts; another success code such as 204 is treated as a failure.
    // Status 0 means no HTTP answer came, which is reported as a connection error. Only the first
    // failure is kept for finished().
    const bool uploaded = status == 200 && reply->error() == QNetworkReply::NoError;
    if (!uploaded && !m_aborted && !m_failure.isError()) {
        const QString what = item.isSession ? QStringLiteral("the session description") : Log::escaped(item.file.path);
        m_failure = status ? Error(Error::Incomplete, QStringLiteral("Upload of %1 answered %2").arg(what).arg(status))
                           : Error(Error::ConnectionError,
                                   QStringLiteral("Upload of %1 failed: %2").arg(what, reply->errorString()));
        YLOG_WARN(logger(), "%1", m_failure.message());
    }
    if (!item.isSession) {
        // Closed before the dump is removed, since some platforms refuse to delete a file that is
        // still open.
        if (item.body)
            item.body->close();
        if (uploaded)
            item.file.known = true;
        else if (!m_aborted)
            item.file.attempts += 1;
        // A dump goes only once the service has taken it.
        if (uploaded && item.file.type == CrashDump && m_deleteCrashDumps && !FileSystem::RemoveEntry(item.file.path))
            YLOG_WARN(logger(), "Unable to delete crash after done %1", Log::escaped(item.file.path));
        const Error saved = m_cache->update(item.file);
        if (saved.isError())
            YLOG_WARN(logger(), "Unable to update file %1 - %2", describe_item(item.file), saved.message());
    }
    reply->deleteLater();
    // Also emitted for failed and aborted uploads; the outcome of the whole report comes with
    // finished().
    emit completed(item.id);
    push_uploads();
}

void Reporter::push_finished()
{
    // m_queue needs no check: if nothing is running, the loop in push_uploads() has emptied it or
    // abort() has cleared it.
    if (!m_running.isEmpty() || !m_waiting.isEmpty() || !m_checksumming.isEmpty())
        return;
    release_checksum_worker();
    // With no checksum or upload under way nothing reads the copies any more, so their folder can
    // go.
    m_copyDir.reset();
    if (!m_aborted) {
        YLOG_TRACE(logger(), "Completed uploads");
        end(m_failure);
    } else {
        YLOG_TRACE(logger(), "Aborted uploads");
        end(Error(Error::Cancelled, QStringLiteral("Aborted")));
    }
}

// With uploads running, each aborted reply passes through net_finished(), and the last one leads
// to push_finished() and end(). A checksum under way is not interrupted; its answer still arrives
// and triggers the remaining clean-up.
void Reporter::abort()
{
    m_aborted = true;
    m_waiting.clear();
    m_queue.clear();
    // Aborting a reply may finish it at once, which changes the table.
    const QList<QNetworkReply *> running = m_running.keys();
    for (QNetworkReply *reply : running) {
        YLOG_TRACE(logger(), "Aborting %1", reply->url().toString());
        reply->abort();
    }
    // No reply will lead to the end here, so it is announced directly. The worker and the copies
    // go now only if no checksum is using them; otherwise push_finished() releases them after the
    // answer, and its own end() has no effect.
    if (running.isEmpty()) {
        end(Error(Error::Cancelled, QString()));
        if (m_checksumming.isEmpty()) {
            release_checksum_worker();
            m_copyDir.reset();
        }
    }
}

void Reporter::end(const Error &err)
{
    if (m_ended)
        return;
    m_ended = true;
    // Queued, so finished() never fires inside add_files() or abort(), and a receiver may react
    // without re-entering them. If the reporter is destroyed first, Qt drops the call.
    QMetaObject::invokeMethod(this, [this, err] { emit finished(err); }, Qt::QueuedConnection);
}

// Does nothing when no worker was started, so repeated calls do no harm. The order matters: the
// thread is joined first, then the worker is deleted, and last the requests it might have been
// reading.
void Reporter::release_checksum_worker()
{
    if (!m_checksumThread)
        return;
    ServiceThread::finish(m_checksumThread, 30000, ServiceThread::Join);
    m_checksumThread = nullptr;
    delete m_checksumWorker; // its thread has ended
    m_checksumWorker = nullptr;
    // Only a reporter going away leaves requests unanswered: their answers die with it.
    qDeleteAll(m_requests);
    m_requests.clear();
}

} // namespace Crashreporter
