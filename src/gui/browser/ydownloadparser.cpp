/*
 * Turns folder listings and directly chosen files into rows of a job database. startLoading
 * creates the committer on a second thread and starts the requests; data read from a reply passes
 * through parse, handleEntry and accept into m_batch, which flushBatch queues to the committer.
 * Direct files enter at accept. Once all requests have finished, checkCompletion announces the job
 * with startedQueue. stoprightnow ends the work: the committer is stopped after the open requests,
 * and commitCompleted then deletes the parser.
 */
#include "ydownloadparser.h"

#include "filesystem.h"
#include "logging.h"
#include "requesturl.h"
#include "tokensource.h"
#include "utils.h"
#include "ywlisting.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QThread>

namespace YDownload {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YDLParser");
    return l;
}

// accept compares this with the running total of rows, not with the length of the batch.
constexpr int kBatchRows = 100;
// When this many bytes lie unread in a reply, Qt stops taking more from the connection, which is
// what lets requestHasData slow the server down.
constexpr qint64 kReadBuffer = 1024;

// Names handed out in this process and not necessarily on disk yet.
QMutex g_namesLock;
// Holds full database paths, guarded by g_namesLock. jobDatabaseName adds them and the parser's
// destructor takes its own out.
QSet<QString> g_names;

// Gives 0 for a time that is missing, unreadable or before 1970. parse takes 0 as "not set yet",
// so a later element of the same name can still fill the field.
uint secondsOf(const QString &text)
{
    const qint64 secs = serviceTimeSecs(text);
    // Negative values must go before the cast, as they would wrap to huge unsigned times.
    if (secs == InvalidServiceTime || secs < 0)
        return 0;
    return uint(secs);
}

} // namespace

// Maps the state text without regard to case, with 0 for any other text. parse makes rows from
// state 3 alone, so "completed" leads to a download and "ADDED" does not.
int Entry::stateOf(const QString &text)
{
    if (text.compare(QLatin1String("COMPLETED"), Qt::CaseInsensitive) == 0)
        return 3;
    if (text.compare(QLatin1String("INCOMPLETE"), Qt::CaseInsensitive) == 0)
        return 2;
    if (text.compare(QLatin1String("CORRUPT"), Qt::CaseInsensitive) == 0)
        return 4;
    if (text.compare(QLatin1String("ADDED"), Qt::CaseInsensitive) == 0)
        return 1;
    return 0;
}

YDownloadParser::YDownloadParser(const QString &userName, const QString &baseUrl, const QString &appDir,
                                 QObject *parent)
    : QObject(parent), m_user(userName), m_baseUrl(baseUrl), m_appDir(appDir)
{
    // Queued signals and calls between the threads carry these types, and Qt can only queue
    // arguments whose types are registered.
    register_download_meta_types();
    qRegisterMetaType<YDownload::EncounteredError>("YDownload::EncounteredError");
}

// Handles a parser that goes without a regular stop as well as one that ends through
// commitCompleted. The stop has to come before quit(), because a call still queued when the event
// loop ends would not be run. While the committer thread runs, the stop blocks until it is done,
// so the parser must not be destroyed on that thread.
YDownloadParser::~YDownloadParser()
{
    if (m_committerThread) {
        if (!m_committerStopped && m_committer)
            QMetaObject::invokeMethod(m_committer, "stop",
                                      m_committerThread->isRunning() ? Qt::BlockingQueuedConnection
                                                                     : Qt::QueuedConnection,
                                      Q_ARG(bool, false));
        m_committerThread->quit();
        m_committerThread->wait(10000);
        delete m_committerThread;
    }
    qDeleteAll(m_requests);
    QMutexLocker lock(&g_namesLock);
    // Frees the name for later jobs; a database that stayed on disk is still found by the file
    // check in jobDatabaseName. For a parser that was never started the path is not in the set and
    // nothing happens.
    g_names.remove(m_description.databasepath);
}

// The parser owns the request and deletes it in its destructor. Paths are compared exactly, so two
// spellings that differ in case count as two requests.
void YDownloadParser::addRequest(const QString &path)
{
    for (const YChangeLogRequest *r : qAsConst(m_requests)) {
        if (r->path == path) {
            YLOG_ERROR(logger(), "Duplicate request %1", Log::escaped(path));
            return;
        }
    }
    m_requests.append(new YChangeLogRequest(path));
}

// Returns the connection name, not the path: for 1000 it is "dljdb.1000.db", and the file is that
// name with another ".db" behind it. A taken name moves the seconds on, so the next try is
// "dljdb.1001.db".
QString YDownloadParser::jobDatabaseName(const QString &folder, qint64 secs)
{
    // Held over both the check and the insert, so that two parsers starting in the same second
    // cannot get the same name.
    QMutexLocker lock(&g_namesLock);
    for (qint64 at = secs;; ++at) {
        const QString name = QStringLiteral("dljdb.%1.db").arg(at);
        const QString path = QDir::cleanPath(folder + QLatin1Char('/') + name + QStringLiteral(".db"));
        if (g_names.contains(path) || QSqlDatabase::contains(name) || QFileInfo::exists(path))
            continue;
        g_names.insert(path);
        return name;
    }
}

// Keeps the last part of basePath and appends what uri has beyond it: "/bob/Photos/x/a.jpg" under
// "/bob/Photos" gives "Photos/x/a.jpg". It cuts by length alone, so the caller must make sure that
// uri lies below basePath; handleEntry does so. When both are the same, just the file name is
// left.
QString YDownloadParser::relativePath(const QString &uri, const QString &basePath, QList<QChar> *replaced)
{
    QString relative;
    if (basePath.contains(QLatin1Char('/')))
        relative = basePath.section(QLatin1Char('/'), -1) + uri.right(qMax(0, uri.size() - basePath.size()));
    else
        relative = basePath;
    // Takes white space off the end of folder names, so "Trip /a.jpg" becomes "Trip/a.jpg".
    static const QRegularExpression spaceBeforeSlash(QStringLiteral("\\s+/"));
    relative.replace(spaceBeforeSlash, QStringLiteral("/"));
    // Each pass replaces every occurrence of one character, so replaced receives a character once,
    // however often it occurs.
    for (QChar bad = find_invalid_char(relative); !bad.isNull(); bad = find_invalid_char(relative)) {
        if (replaced)
            replaced->append(bad);
        relative.replace(bad, QLatin1Char('_'));
    }
    // Every name must stay below the job's folder.
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return QString();
    // Checked after the replacements, so it judges the names that will really be used. A doubled
    // or trailing slash yields an empty name here and refuses the row.
    const QStringList names = relative.split(QLatin1Char('/'));
    for (const QString &name : names) {
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return QString();
    }
    return relative;
}

// Runs the normal parsing without network or database. The local parser is never started and has
// no committer, so flushBatch leaves the rows in m_batch even past 100 of them. If the XML breaks
// off with an error, the rows read before it are still returned.
QList<DownloadJobDatabase::File> YDownloadParser::readChangelog(const QByteArray &body, const QString &userName,
                                                                const QStringList &includeDeleted, int pieceSize,
                                                                QString *basePath)
{
    YDownloadParser parser(userName, QString(), QString());
    parser.m_includeDeleted = includeDeleted;
    YChangeLogRequest request{QString()};
    // A size of 0 would keep the loop below from advancing.
    pieceSize = qMax(1, pieceSize);
    // With pieces of 1024 bytes, a body of 2500 is fed as 1024, 1024 and 452.
    for (int at = 0; at < body.size(); at += pieceSize) {
        request.xml.addData(body.mid(at, pieceSize));
        parser.parse(&request);
    }
    if (basePath)
        *basePath = request.basePath;
    return parser.m_batch;
}

void YDownloadParser::startLoading()
{
    // Created here and not in the constructor, so that it belongs to the thread the parser has
    // been moved to.
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    if (!m_committer) {
        const QString folder = m_appDir + QStringLiteral("/db/jobs");
        m_description.second = 0;
        m_description.name = jobDatabaseName(folder, QDateTime::currentSecsSinceEpoch());
        // Must be built exactly as in jobDatabaseName, since the destructor releases the name by
        // this path.
        m_description.databasepath = QDir::cleanPath(folder + QLatin1Char('/') + m_description.name + QStringLiteral(".db"));
        m_description.first = 0;
        auto *commit = new DownloadJobCommit(m_description);
        m_committer = new DownloadJobComitter(commit);
        m_committerThread = new QThread;
        // Works only because the committer has no parent; Qt does not move an object that has one.
        m_committer->moveToThread(m_committerThread);
        // Lets the committer be deleted on its own thread when that thread ends.
        connect(m_committerThread, &QThread::finished, m_committer, &QObject::deleteLater);
        connect(m_committer, &DownloadJobComitter::failure, this, &YDownloadParser::failure, Qt::QueuedConnection);
        connect(m_committer, &DownloadJobComitter::finished, this, &YDownloadParser::commitCompleted,
                Qt::QueuedConnection);
        m_committerThread->start(QThread::InheritPriority);
    }
    for (YChangeLogRequest *request : qAsConst(m_requests)) {
        if (!request->finished && !request->reply)
            startRequest(request);
    }
    for (const Entry &file : qAsConst(m_directFiles)) {
        const QString from = file.path.section(QLatin1Char('/'), 0, -2);
        // The first direct file provides the job's title, and parse will not replace it, as it too
        // fills only an empty one.
        if (m_description.uri.isEmpty()) {
            m_description.uri = m_requests.isEmpty()
                                    ? tr("%1 files from %2").arg(m_directFiles.size()).arg(from)
                                    : tr("%1 folders, %2 files from %3")
                                          .arg(m_requests.size())
                                          .arg(m_directFiles.size())
                                          .arg(from);
        }
        // With the file's own path as base, relativePath returns the bare name:
        // "/bob/Photos/a.jpg" is stored as "a.jpg".
        accept(file, file.path);
    }
    // Emptied so that another call does not add the same files twice.
    m_directFiles.clear();
    // Without any folder requests no reply will ever trigger this check, so a job of direct files
    // is announced from here.
    checkCompletion();
}

// The request is sent once the token has come. Until then it has no reply, so each way out of the
// callback must set failed and go through endRequest, or checkCompletion would wait for it
// forever.
void YDownloadParser::startRequest(YChangeLogRequest *request)
{
    Yftp::requestAccessToken(this, [this, request](const QString &token, const Error &err) {
        // stoprightnow may have ended the request while the token was on its way.
        if (!m_requests.contains(request) || request->finished)
            return;
        // Reached when stoprightnow aborted other replies and left this request open. Ending it
        // here lets checkCompletion stop the committer after the last one.
        if (m_stopping) {
            request->failed = true;
            endRequest(request);
            return;
        }
        if (err.isError()) {
            YLOG_WARN(logger(), "Error getting token : %1", err.message());
            request->failed = true;
            endRequest(request);
            return;
        }
        Yftp::QStringHash query;
        query.insert(QStringLiteral("mode"), QStringLiteral("changelog"));
        const QUrl url = m_baseUrl.isEmpty() ? Yftp::buildUrl(request->path, query, true)
                                             : QUrl(m_baseUrl + percent_encode(request->path) + QStringLiteral("?mode=changelog"),
                                                    QUrl::TolerantMode);
        if (url.isEmpty()) {
            YLOG_ERROR(logger(), "Error on requestFinished(); no address for %1", Log::escaped(request->path));
            request->failed = true;
            endRequest(request);
            return;
        }
        QNetworkRequest networkRequest = Yftp::buildRequest(url);
        networkRequest.setRawHeader("x-yftp-version", "2.4");
        // Runs before authorize, so that the authorization is applied last.
        if (m_decorator)
            m_decorator(networkRequest);
        Yftp::authorize(networkRequest, token);
        QNetworkReply *reply = m_network->get(networkRequest);
        reply->setReadBufferSize(kReadBuffer);
        request->reply = reply;
        // The handlers connected below find their request through this map.
        m_replies.insert(reply, request);
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] { requestHasData(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { requestFinished(reply); });
        YLOG_TRACE(logger(), "Starting request %1", Yftp::logUrl(reply->url()));
    });
}

// Gives null for a reply whose request has already ended.
YChangeLogRequest *YDownloadParser::requestOf(QNetworkReply *reply) const
{
    return m_replies.value(reply, nullptr);
}

// Moves what has arrived into the XML reader and parses as far as it goes. It is called by
// readyRead and again by batchStored, because data left lying here brings no new readyRead by
// itself.
void YDownloadParser::requestHasData(QNetworkReply *reply)
{
    YChangeLogRequest *request = requestOf(reply);
    if (!request) {
        YLOG_ERROR(logger(), "No such request in requestHasData(); %1", Yftp::logUrl(reply->url()));
        return;
    }
    // The body of an error answer is no listing; requestFinished deals with the failure.
    if (reply->error() != QNetworkReply::NoError)
        return;
    // While the database is behind, the reply is left unread: its small
    // read buffer holds the rest of the answer back on the connection.
    if (m_inFlight >= MaxBatchesInFlight)
        return;
    request->xml.addData(reply->readAll());
    parse(request);
}

// Runs on the parser's thread, once for each batch sent. When the count falls from 20 to 19, the
// replies that were left unread are taken up again.
void YDownloadParser::batchStored()
{
    --m_inFlight;
    if (m_inFlight >= MaxBatchesInFlight)
        return;
    const QList<QNetworkReply *> replies = m_replies.keys();
    for (QNetworkReply *reply : replies) {
        // Reading a reply may itself send batches, so the limit is tested again before the next
        // one.
        if (m_inFlight >= MaxBatchesInFlight)
            break;
        if (reply->bytesAvailable() > 0)
            requestHasData(reply);
    }
}

// Last stop for a reply, whether complete, aborted or failed. The rest of the data is read without
// regard to MaxBatchesInFlight, as no later signal would fetch it.
void YDownloadParser::requestFinished(QNetworkReply *reply)
{
    YChangeLogRequest *request = requestOf(reply);
    if (!request) {
        YLOG_ERROR(logger(), "No such request in requestFinished(); %1", Yftp::logUrl(reply->url()));
        reply->deleteLater();
        return;
    }
    if (reply->error() == QNetworkReply::NoError) {
        request->xml.addData(reply->readAll());
        parse(request);
        // Sends a batch that is not full yet, so the last rows of a listing do not wait for
        // another one.
        flushBatch();
    } else if (reply->error() == QNetworkReply::OperationCanceledError) {
        // This is how an abort from stoprightnow arrives; it counts as failed but is not logged as
        // an error.
        request->failed = true;
    } else {
        YLOG_ERROR(logger(), "Error on requestFinished(); %1", Yftp::redactUrl(reply->errorString(), reply->url()));
        request->failed = true;
    }
    endRequest(request);
}

// Must have set finished before checkCompletion looks at the requests. There is no reply if the
// request ended before it was sent.
void YDownloadParser::endRequest(YChangeLogRequest *request)
{
    request->finished = true;
    if (request->reply) {
        m_replies.remove(request->reply);
        // This usually runs inside the reply's own finished signal, so the reply may not be
        // deleted directly.
        request->reply->deleteLater();
        request->reply = nullptr;
    }
    checkCompletion();
}

// Reads as many tokens as the data allows and may stop in the middle of a file. Everything needed
// to go on (element, text, pending, expectBase) therefore lives in the request and not in local
// variables.
void YDownloadParser::parse(YChangeLogRequest *request)
{
    QXmlStreamReader &xml = request->xml;
    QString &text = request->text;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (xml.hasError()) {
            // The normal end of a piece: the reader continues from here after the next addData.
            if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError)
                return; // more data comes
            YLOG_WARN(logger(), "Listing of %1 unreadable: %2", Log::escaped(request->path), xml.errorString());
            // Rows accepted before the error stay in the job; the request is counted as unlisted.
            request->failed = true;
            return;
        }
        switch (token) {
        case QXmlStreamReader::StartElement: {
            const QStringRef name = xml.name();
            // Copied, because xml.name() refers to the reader's data only until the next token,
            // while element must last into the next call.
            request->element = name.toString();
            if (name == QLatin1String("changelog")) {
                // An answer is one changelog naming one folder. Another one
                // inside it would name a second folder for the rows after
                // it, and those would be judged against that folder, not
                // against the one that was asked for: the listing ends here.
                if (request->opened) {
                    xml.raiseError(QStringLiteral("a changelog inside the changelog"));
                    YLOG_WARN(logger(), "Listing of %1 unreadable: %2", Log::escaped(request->path), xml.errorString());
                    request->failed = true;
                    return;
                }
                request->opened = true;
                request->expectBase = true;
                break;
            }
            if (name == QLatin1String("file")) {
                request->expectBase = false;
                request->pending = std::make_unique<Entry>();
                request->pending->name = xml.attributes().value(QLatin1String("name")).toString();
                // The attribute's value is not looked at: anything but empty marks the file as
                // deleted.
                request->pending->deleted = !xml.attributes().value(QLatin1String("deleted")).isEmpty();
            }
            // Drops the white space gathered in the parent element before this one began.
            text.clear();
            break;
        }
        case QXmlStreamReader::Characters:
            // Text may come in several tokens when a piece ends inside it, so it is appended.
            // After an end tag element is empty, and white space between elements is skipped.
            if (!request->element.isEmpty())
                text += xml.text();
            break;
        case QXmlStreamReader::EndElement: {
            const QStringRef name = xml.name();
            if (request->expectBase && name != QLatin1String("changelog")) {
                // The first child of the changelog: the listed folder's path.
                request->expectBase = false;
                request->basePath = text;
                if (m_description.uri.isEmpty())
                    m_description.uri = text;
            } else if (Entry *e = request->pending.get()) {
                if (name == QLatin1String("path")) {
                    // As with the fields below, the first value read stays and later elements of
                    // the same name do not change it.
                    if (e->path.isEmpty())
                        e->path = text;
                } else if (name == QLatin1String("modified")) {
                    if (e->modified == 0)
                        e->modified = secondsOf(text);
                } else if (name == QLatin1String("created")) {
                    if (e->created == 0)
                        e->created = secondsOf(text);
                } else if (name == QLatin1String("size")) {
                    bool ok = false;
                    const qint64 size = text.toLongLong(&ok);
                    // A size that is no number leaves -1, which accept stores as 0.
                    if (e->size == -1 && ok)
                        e->size = size;
                } else if (name == QLatin1String("number")) {
                    if (e->revision == 0)
                        e->revision = text.toInt();
                } else if (name == QLatin1String("state")) {
                    if (e->state == 0)
                        e->state = Entry::stateOf(text);
                } else if (name == QLatin1String("md5")) {
                    // The checksum completes the row, so the path, times, size and state must have
                    // come before it; whatever follows inside this file is ignored.
                    e->checksum = text;
                    // Until here path was the folder: "/bob/Photos" and "a.jpg" become
                    // "/bob/Photos/a.jpg".
                    e->path = e->path + QLatin1Char('/') + e->name;
                    // With a leading slash the first section is empty, so the user name behind the
                    // slash is overwritten: for the user "bob", "/BOB/Photos/a.jpg" becomes
                    // "/bob/Photos/a.jpg".
                    if (e->path.section(QLatin1Char('/'), 0, 0) != m_user)
                        e->path.replace(1, m_user.size(), m_user);
                    if (e->state == 3)
                        handleEntry(request, *e);
                    request->pending.reset();
                } else if (name == QLatin1String("file")) {
                    request->pending.reset(); // no checksum: no row
                }
            }
            request->element.clear();
            text.clear();
            break;
        }
        default:
            break;
        }
    }
}

// Filters listed files before accept. A deleted file passes only below a folder in
// m_includeDeleted, compared without case. The prefix test after it does respect case, and its
// added slash keeps "/bob/Photos2/a.jpg" out of a listing of "/bob/Photos".
void YDownloadParser::handleEntry(YChangeLogRequest *request, Entry &entry)
{
    if (entry.deleted) {
        bool wanted = false;
        for (const QString &folder : qAsConst(m_includeDeleted)) {
            if (FileSystem::IsSubPath(folder.toLower(), entry.path.toLower())) {
                wanted = true;
                break;
            }
        }
        if (!wanted) {
            YLOG_TRACE(logger(), "Ignoring deleted file %1", Log::escaped(entry.path));
            return;
        }
    }
    // Only what lies below the listed folder.
    if (!entry.path.startsWith(request->basePath + QLatin1Char('/')))
        return;
    accept(entry, request->basePath);
}

// Both listed and direct files become rows here. A refused file is counted in m_warning and in the
// description, but not in m_files or m_bytes.
void YDownloadParser::accept(const Entry &entry, const QString &basePath)
{
    QList<QChar> replaced;
    const QString relative = relativePath(entry.path, basePath, &replaced);
    // One warning goes out per distinct character, with running totals: two different characters
    // in one name emit counts of 1 and then 2.
    for (const QChar c : qAsConst(replaced)) {
        ++m_warning.replacedCount;
        ++m_warning.replaced[c];
        emit parseWarning(m_warning);
        YLOG_WARN(logger(), "Replaced character %1 with _ for file %2", QString(c), Log::escaped(entry.path));
    }
    if (relative.isEmpty()) {
        ++m_warning.files;
        // An unknown size is -1 and must not lower the sum.
        m_warning.bytes += qMax<qint64>(0, entry.size);
        ++m_description.refused;
        YLOG_WARN(logger(), "Refused file %1: its name would leave the download folder", Log::escaped(entry.path));
        emit parseWarning(m_warning);
        return;
    }
    YLOG_TRACE(logger(), "File.rl %1", Log::escaped(relative));
    DownloadJobDatabase::File row;
    row.filename = entry.name;
    row.uri = entry.path;
    row.relativeuri = relative;
    row.checksum = entry.checksum;
    row.bytes = qMax<qint64>(0, entry.size);
    row.modified = entry.modified;
    row.created = entry.created;
    row.revision = entry.revision;
    row.status = DownloadJobDatabase::Waiting;
    // Ends up as the length of the longest relative path among the accepted rows.
    m_description.second = qMax(m_description.second, relative.size());
    m_batch.append(row);
    ++m_files;
    m_bytes += row.bytes;
    emit parseProgress(m_files, m_bytes);
    // Tests the total, so batches can be shorter than 100: if a listing ended at row 130 and was
    // flushed, the next batch goes out at 200 with 70 rows.
    if (m_files % kBatchRows == 0)
        flushBatch();
}

// Hands the batch to the committer's thread. Without a running committer the rows stay in m_batch,
// which readChangelog relies on.
void YDownloadParser::flushBatch()
{
    if (m_batch.isEmpty() || !m_committer || m_committerStopped)
        return;
    QMetaObject::invokeMethod(m_committer, "add", Qt::QueuedConnection,
                              Q_ARG(QList<DownloadJobDatabase::File>, m_batch));
    // The queued call holds its own copy of the list, so clearing it at once is fine.
    m_batch.clear();
    // Told back once the committer has taken the batch in.
    ++m_inFlight;
    // The committer runs its events in order and stops only after them, and
    // the parser goes only after the stop: the parser is still there.
    YDownloadParser *parser = this;
    // Queued behind the add, so it runs after it on the committer's thread and from there posts
    // batchStored back to the parser's thread.
    QMetaObject::invokeMethod(
        m_committer,
        [parser] { QMetaObject::invokeMethod(parser, [parser] { parser->batchStored(); }, Qt::QueuedConnection); },
        Qt::QueuedConnection);
}

// Called from startLoading and after each request ends; acts only when none is open. A stop takes
// precedence, so a job stopped before its announcement is never announced.
void YDownloadParser::checkCompletion()
{
    if (!m_committer)
        return; // not started
    for (const YChangeLogRequest *r : qAsConst(m_requests)) {
        if (!r->finished)
            return;
    }
    if (m_stopping) {
        stopCommitter();
        return;
    }
    if (m_announced)
        return;
    // Set before the signal goes out, so the job is announced only once.
    m_announced = true;
    // Queues the remaining rows before the announcement.
    flushBatch();
    int failed = 0;
    for (const YChangeLogRequest *r : qAsConst(m_requests))
        failed += r->failed ? 1 : 0;
    m_description.total = Count(m_files, m_bytes);
    // Failed listings do not hold the job back; their number goes along with it.
    m_description.unlisted = failed;
    YLOG_TRACE(logger(), "Completed all requests %1 files %2", QString::number(m_files), format_size(m_bytes));
    emit startedQueue(m_description);
}

// Ends the parser in every state: with replies running, waiting for tokens, finished, or never
// started. commit decides whether rows still in m_batch are sent and is passed on to the
// committer.
void YDownloadParser::stoprightnow(bool commit)
{
    m_keep = commit;
    // Must be set before abort(), which can emit finished at once and so lead into checkCompletion
    // from inside the loop.
    m_stopping = true;
    int aborted = 0;
    for (YChangeLogRequest *r : qAsConst(m_requests)) {
        if (r->finished)
            continue;
        if (r->reply) {
            ++aborted;
            r->reply->abort(); // its end stops the committer
        }
    }
    if (aborted > 0)
        return;
    // Requests still waiting for their token end now.
    for (YChangeLogRequest *r : qAsConst(m_requests)) {
        if (!r->finished) {
            r->failed = true;
            r->finished = true;
        }
    }
    // Without a committer no finished signal will come to delete the parser through
    // commitCompleted.
    if (!m_committer) {
        deleteLater(); // never started
        return;
    }
    stopCommitter();
}

// Takes effect once, however many paths lead here.
void YDownloadParser::stopCommitter()
{
    if (m_committerStopped || !m_committer)
        return;
    // Has to precede the flag, because flushBatch sends nothing once it is set. The queue keeps
    // the order, so these rows reach the committer before the stop.
    if (m_keep)
        flushBatch();
    m_committerStopped = true;
    QMetaObject::invokeMethod(m_committer, "stop", Qt::QueuedConnection, Q_ARG(bool, m_keep));
}

// A committer error is only printed; loading goes on.
void YDownloadParser::failure(Error err)
{
    qDebug() << "Error from committer" << err.message();
}

// The last step of a stop. The destructor, run later from the event loop, waits for the thread
// that is told to quit here.
void YDownloadParser::commitCompleted()
{
    emit committed(m_keep);
    if (m_committerThread)
        m_committerThread->quit();
    deleteLater();
}

// Does nothing. It shares its name with the signal, and the argument types tell them apart, so a
// connect by function pointer must choose the overload.
void YDownloadParser::parseProgress(qint64, QString) {}

} // namespace YDownload
