/*
 * Collects the file listing of one mount point: a task builds the request, the XML parser turns
 * the answer into entries, and a store keeps them. The store starts in memory and asks its rule at
 * each new entry whether to move to a SQLite file; after a successful move everything held so far
 * goes there, and later entries follow in batches. Task and parser share one store, so entries
 * read before an error remain available through it. Once the database is in use, a final flush is
 * needed, because the last batch may still be waiting in memory.
 */
#include "confirmtasks.h"

#include "accountuser.h"
#include "filesystem.h"
#include "logging.h"
#include "requestfactories.h"
#include "ywsettings.h"

#include <QDir>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("BCI");
    return l;
}

// Both maps are keyed by this UTF-8 form, so a lookup has to convert its path or checksum the same
// way.
std::string key(const QString &text)
{
    return text.toStdString();
}

} // namespace

QString randomString(int length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    out.reserve(length);
    // The alphabet has 26 + 26 + 10 = 62 characters and bounded(62) yields 0 to 61, so the
    // terminating zero at index 62 is never picked.
    for (int i = 0; i < length; ++i)
        out.append(QLatin1Char(alphabet[QRandomGenerator::global()->bounded(62)]));
    return out;
}

// ---------------------------------------------------------------- ConfirmfileDatabase

ConfirmfileDatabase::ConfirmfileDatabase(QString path) : m_path(std::move(path)), m_connection(randomString(12)) {}

// Releases the connection but leaves the file on disk; deleting it takes an earlier close(true),
// after which this call finds nothing left to do.
ConfirmfileDatabase::~ConfirmfileDatabase()
{
    close(false);
}

bool ConfirmfileDatabase::open()
{
    if (m_open)
        return true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        // Set before the validity check, because addDatabase registers the name even when the
        // driver cannot be loaded, and close() unregisters it only while this flag is on.
        m_added = true;
        if (!db.isValid()) {
            YLOG_DEBUG(logger(), "ConfirmfileDatabase::open QSqlDatabase::addDatabase error");
            close(false);
            return false;
        }
        db.setDatabaseName(m_path);
        if (!db.open()) {
            YLOG_DEBUG(logger(), "ConfirmfileDatabase::open QSqlDatabase::open error %1", db.lastError().text());
            // Drops this handle first: close() removes the connection by name, and Qt expects no
            // QSqlDatabase or QSqlQuery to be using it by then.
            db = QSqlDatabase();
            close(false);
            return false;
        }
        QSqlQuery create(db);
        // There is no IF NOT EXISTS, so a file that already has the table fails here. As m_open is
        // still false, that file is not deleted either.
        if (!create.exec(QStringLiteral(
                "CREATE TABLE files(id INTEGER PRIMARY KEY ASC AUTOINCREMENT,checksum,path,size,deleted,state)"))) {
            YLOG_DEBUG(logger(), "ConfirmfileDatabase::open QSqlQuery::exec::create error %1", create.lastError().text());
            create = QSqlQuery();
            db = QSqlDatabase();
            close(false);
            return false;
        }
        QSqlQuery index(db);
        // A missing index only makes searches by path slower, so a failure is logged and the
        // database still counts as open.
        if (!index.exec(QStringLiteral("CREATE INDEX path_indes ON files (path)")))
            YLOG_DEBUG(logger(), "ConfirmfileDatabase::open QSqlQueue::exec::index error %1", index.lastError().text());
    }
    m_open = true;
    return true;
}

bool ConfirmfileDatabase::add(const std::shared_ptr<ConfirmFile> &file)
{
    if (!file)
        return false;
    // The false argument keeps Qt from opening a closed connection as a side effect of looking it
    // up.
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "INSERT INTO files (checksum,path,size,deleted,state)values(:checksum,:path,:size,:deleted,:state)"));
    query.bindValue(QStringLiteral(":checksum"), file->checksum);
    query.bindValue(QStringLiteral(":path"), file->path);
    query.bindValue(QStringLiteral(":size"), file->size);
    query.bindValue(QStringLiteral(":deleted"), file->deleted);
    query.bindValue(QStringLiteral(":state"), file->state);
    if (!query.exec()) {
        YLOG_DEBUG(logger(), "ConfirmfileDatabase::add Failed to add file %1", query.lastError().text());
        return false;
    }
    return true;
}

bool ConfirmfileDatabase::add(std::vector<std::shared_ptr<ConfirmFile>> files)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    bool began = false;
    {
        QSqlQuery begin(db);
        // One transaction spares SQLite a commit per row. If it cannot begin, the inserts still
        // run, each committed by itself, and END is skipped below.
        began = begin.exec(QStringLiteral("BEGIN TRANSACTION"));
    }
    for (const auto &file : files) {
        // A null entry or a failed insert costs only that row; the rest of the batch is still
        // written and committed.
        if (!add(file))
            YLOG_DEBUG(logger(), "ConfirmfileDatabase::add Unable to add file to db in transaction %1",
                       file ? file->path : QString());
    }
    if (began) {
        QSqlQuery end(db);
        end.exec(QStringLiteral("END TRANSACTION"));
    }
    return true;
}

void ConfirmfileDatabase::close(bool removeFile)
{
    // The inner block ends the local handle's life before removeDatabase runs. Clearing the flag
    // makes a second close() harmless.
    if (m_added) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            if (db.isValid())
                db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
        m_added = false;
    }
    // Only a file that open() set up successfully is deleted, and only after the connection has
    // let go of it.
    if (removeFile && m_open)
        FileSystem::Remove(m_path, true);
    m_open = false;
}

// ---------------------------------------------------------------- ConfirmfileStore

ConfirmfileStore::ConfirmfileStore(QString path, std::function<bool(int)> rule)
    : databasePath(std::move(path)), decide(std::move(rule))
{
}

// Pending rows are not flushed here, since the file they would go to is deleted at once.
ConfirmfileStore::~ConfirmfileStore()
{
    if (database && databaseOpen)
        database->close(true);
}

QString ConfirmfileStore::defaultDatabasePath()
{
    const QString temp = YWSettings::instance()->tempDir();
    // An empty path makes add() refuse the database and keep the listing in memory.
    if (temp.isEmpty())
        return QString();
    return temp + QStringLiteral("/confirm-") + randomString(12) + QStringLiteral(".db");
}

void ConfirmfileStore::add(const std::shared_ptr<ConfirmFile> &file)
{
    if (!file)
        return;
    // Counted before the rule is asked, so the rule sees 1 for the first entry. It is asked again
    // for each entry until the database is opened or has failed.
    ++count;
    if (!databaseOpen && !databaseFailed && decide && decide(count)) {
        auto candidate = std::make_shared<ConfirmfileDatabase>(databasePath);
        if (!databasePath.isEmpty() && candidate->open()) {
            database = candidate;
            databaseOpen = true;
            // In memory mode pending holds every entry so far, duplicates included, so writing it
            // moves the whole listing. If the rule first agrees at entry 5, the four earlier ones
            // and this one are written together. The maps are emptied, so from here on lookups
            // must go to the database.
            pending.push_back(file);
            database->add(std::move(pending));
            pending.clear();
            byPath.clear();
            byChecksum.clear();
            return;
        }
        // One try: a database that cannot be had now is not tried again.
        YLOG_DEBUG(logger(), "ConfirmfileStore::add keeps the listing in memory");
        databaseFailed = true;
    }
    if (databaseOpen) {
        pending.push_back(file);
        // With BatchSize 100, the 101st waiting entry makes the size 101 and all 101 rows are
        // written; 100 entries stay waiting until another add() or flush().
        if (int(pending.size()) > BatchSize) {
            database->add(std::move(pending));
            pending.clear();
        }
        return;
    }
    // emplace keeps the first entry for a key: two files with the same checksum give one entry in
    // byChecksum, while pending keeps both.
    byChecksum.emplace(key(file->checksum), file);
    byPath.emplace(key(file->path), file);
    pending.push_back(file);
}

// Does nothing in memory mode, where pending is the full listing and must stay.
void ConfirmfileStore::flush()
{
    if (!databaseOpen || pending.empty())
        return;
    database->add(std::move(pending));
    pending.clear();
}

// ---------------------------------------------------------------- ConfirmListParser

ConfirmListParser::ConfirmListParser(std::shared_ptr<ConfirmfileStore> store)
    : m_current(std::make_shared<ConfirmFile>()), m_store(std::move(store))
{
}

// Can be called repeatedly: the reader, the stack of open elements and the collected text survive
// between calls. Given "<size>12" and then "34</size>", m_text grows to "1234" before the end tag
// is handled.
void ConfirmListParser::feed(const QByteArray &piece)
{
    m_reader.addData(piece);
    while (!m_reader.atEnd()) {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        if (m_reader.hasError())
            break; // a premature end waits for more; any other error ends the reading
        if (token == QXmlStreamReader::StartElement) {
            const QString name = m_reader.name().toString();
            m_open.push_back(name);
            m_text.clear();
            if (name == QLatin1String("File")) {
                bool ok = false;
                // A missing or non-numeric attribute leaves ok false and the entry not deleted;
                // any number above zero marks it deleted. m_current already exists at this point,
                // made by the constructor or at the end of the previous entry.
                const qint64 deleted = m_reader.attributes().value(QLatin1String("deleted")).toLongLong(&ok);
                if (ok && deleted > 0)
                    m_current->deleted = true;
            }
        } else if (token == QXmlStreamReader::Characters && !m_open.empty()) {
            // A text may come in several parts when the answer arrives in pieces.
            m_text += m_reader.text();
        } else if (token == QXmlStreamReader::EndElement && !m_open.empty()) {
            const QString &top = m_open.back();
            if (top == QLatin1String("size")) {
                bool ok = false;
                const qint64 size = m_text.toLongLong(&ok);
                // Text that is not a number leaves the size at its default of -1.
                if (ok)
                    m_current->size = size;
            } else if (top == QLatin1String("md5")) {
                m_current->checksum = m_text;
            } else if (top == QLatin1String("path")) {
                m_current->path = m_text;
            } else if (top == QLatin1String("File")) {
                m_store->add(m_current);
                // The store now shares the finished entry, so the next one needs a new object;
                // reusing the old one would overwrite what was stored.
                m_current = std::make_shared<ConfirmFile>();
            }
            m_text.clear();
            m_open.pop_back();
            // The stack is empty only once the root element has closed, which is what tells a
            // whole listing from one cut short.
            if (m_open.empty())
                m_complete = true;
        }
    }
}

// ---------------------------------------------------------------- GetBackupConfirmInfoTask

GetBackupConfirmInfoTask::GetBackupConfirmInfoTask(std::shared_ptr<BackupConfirmData> data,
                                                   YNetworkAccessManager *networkAccess, QString databasePath,
                                                   std::function<bool(int)> decide, QObject *parent)
    : MaintenanceRequest(networkAccess, parent),
      m_data(data ? std::move(data) : std::make_shared<BackupConfirmData>()),
      m_store(std::make_shared<ConfirmfileStore>(
          databasePath.isEmpty() ? ConfirmfileStore::defaultDatabasePath() : std::move(databasePath), std::move(decide))),
      m_parser(m_store)
{
    // The limit is 512 MiB, that is 536,870,912 bytes.
    setMaxBodySize(MaxListingSize);
}

// An empty encoded name means it could not be used; the error filled in by the encoder is returned
// and no request is sent.
Error GetBackupConfirmInfoTask::start()
{
    Error error;
    const QByteArray user = encodeUserPath(QString(), &error);
    if (user.isEmpty())
        return error;
    const QByteArray device = encodePathSegment(m_data->device, &error);
    if (device.isEmpty())
        return error;
    const QByteArray mountpoint = encodePathSegment(m_data->mountpoint, &error);
    if (mountpoint.isEmpty())
        return error;
    const QUrl base = serviceBase();
    // Only the base's own path and query are dropped, then the fixed path is appended. fromEncoded
    // takes the names as already encoded, so they are not escaped a second time.
    const QUrl url = QUrl::fromEncoded(base.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::StripTrailingSlash)
                                       + "/opin/devicecheck" + user + "/getMountPointFileList/" + device + '/'
                                       + mountpoint);
    QNetworkRequest request = buildRequest(url);
    request.setRawHeader("Accept", "application/xml");
    return get(request);
}

// Takes data as the end of the body: after this single feed, a root element still open is an
// error, although the parser itself would accept another piece.
void GetBackupConfirmInfoTask::parseData(const QByteArray &data)
{
    m_parser.feed(data);
    // What was read stays in the store, but a listing cut short or broken is
    // not taken for the whole mount point.
    if (m_parser.hasError())
        setError(Error(Error::XmlError, QStringLiteral("Unreadable file list: %1").arg(m_parser.errorString())));
    else if (!m_parser.isComplete())
        setError(Error(Error::XmlError, QStringLiteral("Unreadable file list: premature end of document")));
}

void GetBackupConfirmInfoTask::handleError()
{
    // The rows of the last batch reach the database too.
    m_store->flush();
}

GetBackupConfirmInfoTask *makeGetBackupConfirmInfoTask(std::shared_ptr<BackupConfirmData> data,
                                                       YNetworkAccessManager *networkAccess,
                                                       const QString &databasePath, std::function<bool(int)> decide)
{
    // An empty databasePath is passed on as it is; the constructor replaces it with a default one.
    return makeTask<GetBackupConfirmInfoTask>(std::move(data), networkAccess, databasePath, std::move(decide));
}

} // namespace Yftp
