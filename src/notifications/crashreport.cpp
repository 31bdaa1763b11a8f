/*
 * Keeps records of crash report files in an SQLite table and describes the running program as XML.
 * ReportCache stores one row per report, identified by path and time together. Its open() has to
 * succeed before list, contains, insert or update, since each fetches the connection by the name
 * in m_connection. A Qt connection belongs to the thread that opened it, so the cache has to be
 * used and destroyed there. SessionInfo works without the table: make_session_info gathers the
 * values and toXml writes them out.
 */
#include "crashreport.h"

#include "count.h"
#include "databasetemplate.h"
#include "filesystem.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QXmlStreamWriter>

namespace Crashreporter {

namespace {

const char *const CreateTable = "CREATE TABLE c (id INTEGER PRIMARY KEY ASC AUTOINCREMENT,type integer, time integer, "
                                "size integer, attempts integer, checksum string, path string, known )";
// Rejects a second row for the same path and time, so inserting a report twice fails, while the
// same path with another time is a new report.
const char *const CreateUniqueIndex = "CREATE UNIQUE INDEX unique_file_path_time on c (path,time)";
const char *const CreatePathIndex = "CREATE INDEX file_path_idx on c (path)";
const char *const SelectAll = "SELECT * FROM c";
const char *const SelectOne = "SELECT * FROM c WHERE path = :path and time = :time";
const char *const InsertOne =
    "INSERT INTO c (type, time, path, known, attempts, size) values (:type, :time, :path, :known, :attempts, :size)";
const char *const UpdateOne =
    "UPDATE c SET known = :known, attempts = :attempts, checksum = :checksum WHERE path = :path AND time = :time ";

// XML 1.0 carries tab, line feed, carriage return and the characters from
// U+0020 on, except the surrogates (paired ones stand for their character)
// and U+FFFE, U+FFFF.
QString xmlSafe(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        // A valid pair is copied as two units and ++i skips its second half; otherwise the next
        // pass would drop that half as a lone surrogate.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
            continue;
        }
        if (c.isSurrogate() || u == 0xFFFE || u == 0xFFFF)
            continue;
        if (u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D)
            continue;
        out += c;
    }
    return out;
}

// An element name made of the key: ASCII letters, digits and "_-." only.
// Letters of newer Unicode blocks are no name characters to every XML
// reader (Qt's own takes XML 1.0's older tables).
QString xmlName(const QString &key)
{
    QString out;
    for (const QChar c : key) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-'
            || u == '.')
            out += c;
    }
    // A name may not be empty or start with a digit, dot or hyphen: "9to5" becomes "_9to5", and a
    // key with no usable character becomes "_". Keys that differ only in dropped characters end up
    // with the same name.
    if (out.isEmpty() || !(out.at(0).isLetter() || out.at(0) == QLatin1Char('_')))
        out.prepend(QLatin1Char('_'));
    return out;
}

} // namespace

ReportFile::ReportFile(int type, const QString &path, quint32 time)
    : type(type), path(path), time(time), valid(true), size(FileSystem::FileSize(QFileInfo(path)))
{
}

// --- SessionInfo -----------------------------------------------------------

SessionInfo SessionInfo::make_session_info(const QString &version)
{
    SessionInfo info;
    QFile program(QCoreApplication::applicationFilePath());
    if (!program.open(QIODevice::ReadOnly)) {
        info.error = Error(Error::UnkownError, QStringLiteral("Could not open file"));
        info.handled = true;
        return info;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    // Hashing by blocks avoids holding the whole program in memory. Only the n bytes just read are
    // added: 10000 bytes arrive as 4096, 4096 and 1808, and the rest of the block then still holds
    // bytes of the read before.
    QByteArray block(4096, Qt::Uninitialized);
    for (;;) {
        const qint64 n = program.read(block.data(), block.size());
        if (n <= 0)
            break;
        md5.addData(block.constData(), int(n));
    }
    program.close();
    info.values.insert(QStringLiteral("version_when_detected"), version);
    info.values.insert(QStringLiteral("checksum"), QString::fromLatin1(md5.result().toHex()));
    info.values.insert(QStringLiteral("PATH"), QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));
    info.error = Error();
    info.handled = false;
    return info;
}

// Each value becomes an element named after its key inside data. The stream writer escapes
// characters such as the ampersand by itself; xmlName and xmlSafe take out what XML cannot hold
// even when escaped.
QByteArray SessionInfo::toXml() const
{
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeStartElement(QStringLiteral("data"));
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        w.writeTextElement(xmlName(it.key()), xmlSafe(it.value()));
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

// --- ReportCache -----------------------------------------------------------

ReportCache::ReportCache(const QString &path, const QString &connectionName)
    : m_path(path), m_connection(connectionName)
{
}

ReportCache::~ReportCache()
{
    close();
}

// Passing false keeps database() from opening the connection as a side effect, which would make
// the answer true by itself.
bool ReportCache::isOpen() const
{
    return QSqlDatabase::contains(m_connection) && QSqlDatabase::database(m_connection, false).isOpen();
}

Error ReportCache::open()
{
    {
        QSqlDatabase db = QSqlDatabase::contains(m_connection)
                              ? QSqlDatabase::database(m_connection, false)
                              : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        db.setDatabaseName(m_path);
        if (!db.open())
            return Error(Error::DatabaseError, QStringLiteral("Unable to open database %1").arg(m_path));
    }
    return create();
}

Error ReportCache::create()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    bool failed = false;
    // An existing table ends the work here, so reopening a cache keeps its rows. On a new database
    // the table has to come before the indexes built on it.
    if (table_exists(QStringLiteral("c"), db, &failed))
        return Error();
    QSqlQuery q(db);
    if (!q.exec(QLatin1String(CreateTable)))
        return Error(Error::UnkownError, QStringLiteral("Unable to create table : %1").arg(q.lastError().text()));
    for (const char *sql : {CreateUniqueIndex, CreatePathIndex}) {
        if (!q.exec(QLatin1String(sql)))
            return Error(Error::UnkownError, QStringLiteral("Unable to create index : %1").arg(q.lastError().text()));
    }
    return Error();
}

Error ReportCache::list(QList<ReportFile> *files) const
{
    // Cleared first, so a failed query leaves an empty list and not an older result.
    files->clear();
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QLatin1String(SelectAll))) {
        qDebug() << "qerror" << q.lastError().text();
        return Error(Error::DatabaseError, QStringLiteral("Error h %1").arg(q.lastError().text()));
    }
    while (q.next()) {
        const QSqlRecord r = q.record();
        ReportFile f;
        f.valid = true;
        f.known = false;
        // A column that is NULL or absent is skipped and the field keeps its initial value,
        // instead of being overwritten with a converted empty QVariant.
        const auto take = [&r](const char *name, auto apply) {
            const QVariant v = r.value(QLatin1String(name));
            if (v.isValid() && !v.isNull())
                apply(v);
        };
        take("time", [&f](const QVariant &v) { f.time = v.toUInt(); });
        take("attempts", [&f](const QVariant &v) { f.attempts = v.toInt(); });
        take("path", [&f](const QVariant &v) { f.path = v.toString(); });
        take("known", [&f](const QVariant &v) { f.known = v.toBool(); });
        take("size", [&f](const QVariant &v) { f.size = v.toLongLong(); });
        take("type", [&f](const QVariant &v) { f.type = v.toInt(); });
        files->append(f);
    }
    return Error();
}

// Compares path and time only. A failed query also answers false, so false does not prove that the
// report is absent.
bool ReportCache::contains(const ReportFile &file) const
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.prepare(QLatin1String(SelectOne))) {
        qDebug() << "Failed to contains" << q.lastError().text();
        return false;
    }
    q.bindValue(QStringLiteral(":path"), file.path);
    q.bindValue(QStringLiteral(":time"), file.time);
    if (!q.exec()) {
        qDebug() << "Failed to contains" << q.lastError().text();
        return false;
    }
    return q.next();
}

Error ReportCache::insert(const ReportFile &file)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    bool ok = q.prepare(QLatin1String(InsertOne));
    if (ok) {
        q.bindValue(QStringLiteral(":type"), file.type);
        q.bindValue(QStringLiteral(":time"), file.time);
        q.bindValue(QStringLiteral(":path"), file.path);
        q.bindValue(QStringLiteral(":known"), file.known ? 1 : 0);
        q.bindValue(QStringLiteral(":attempts"), file.attempts);
        q.bindValue(QStringLiteral(":size"), file.size);
        ok = q.exec();
    }
    if (!ok) {
        qDebug() << "add fail" << q.lastError().text();
        return Error(Error::DatabaseError, QStringLiteral("Error adding %1").arg(file.path));
    }
    return Error();
}

Error ReportCache::update(const ReportFile &file)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    bool ok = q.prepare(QLatin1String(UpdateOne));
    if (ok) {
        q.bindValue(QStringLiteral(":known"), file.known ? 1 : 0);
        q.bindValue(QStringLiteral(":attempts"), file.attempts);
        q.bindValue(QStringLiteral(":checksum"), file.checksum);
        q.bindValue(QStringLiteral(":path"), file.path);
        q.bindValue(QStringLiteral(":time"), file.time);
        ok = q.exec();
    }
    if (!ok) {
        qDebug() << "e" << q.lastError().text();
        return Error(Error::DatabaseError, QStringLiteral("Error update %1").arg(file.path));
    }
    // The statement also succeeds when no row matches, so the count is what shows a missing
    // report. SQLite counts matched rows even if their values stay the same, and the unique index
    // rules out more than one, which leaves 0 as the failing case.
    if (q.numRowsAffected() != 1)
        return Error(Error::DatabaseError,
                     QStringLiteral("No rows updated %1 %2 %3").arg(file.path).arg(file.time).arg(file.size));
    return Error();
}

void ReportCache::close()
{
    if (!QSqlDatabase::contains(m_connection))
        return;
    {
        // This handle has to be gone before removeDatabase, which would otherwise warn that the
        // connection is still in use; the block ends its life in time.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// Needed before a FullReport can go through a queued connection, since Qt cannot copy an argument
// of an unregistered type.
void registerMetaTypes()
{
    register_core_meta_types();
    qRegisterMetaType<FullReport>("Crashreporter::FullReport");
}

} // namespace Crashreporter
