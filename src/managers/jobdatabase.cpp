/*
 * Keeps the download jobs in an SQL table and builds the payloads that announce them. Adding a job
 * writes its row and hands back the id, by which the job is then found and removed; reading goes
 * through one shared SELECT and one row converter. The public calls first check that the
 * connection is open and report a problem through their result. The payload constructors fill just
 * the fields that belong to their kind.
 */
#include "jobdatabase.h"

#include "logging.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("DLJDB");
    return l;
}

// jobFrom() reads these columns by name, so a column it needs must be listed here. find() appends
// its WHERE clause to this text.
const char *const Select = "SELECT id, status, path, uri, name, databasepath, files, bytes FROM jobs";

// The query must already stand on a record. The fields first, second, unlisted and refused have no
// column, so they come back as 0.
JobDatabase::Job jobFrom(const QSqlQuery &q)
{
    JobDatabase::Job job;
    job.id = q.value(QStringLiteral("id")).toInt();
    job.status = q.value(QStringLiteral("status")).toInt();
    job.description.path = q.value(QStringLiteral("path")).toString();
    job.description.uri = q.value(QStringLiteral("uri")).toString();
    job.description.name = q.value(QStringLiteral("name")).toString();
    job.description.databasepath = q.value(QStringLiteral("databasepath")).toString();
    job.description.total = Count(q.value(QStringLiteral("files")).toInt(), q.value(QStringLiteral("bytes")).toLongLong());
    return job;
}

} // namespace

JobDatabase::JobDatabase(const QString &connectionName, const QString &path) : YDao::DatabaseTemplate(connectionName, path) {}

bool JobDatabase::usable() const
{
    const QSqlDatabase db = database();
    return db.isValid() && db.isOpen();
}

// The autoincrement key keeps the id of a removed job from being given out again, so an id
// remembered elsewhere cannot come to mean another job.
Error JobDatabase::initialize()
{
    QSqlDatabase db = database();
    bool failed = false;
    if (!table_exists(QStringLiteral("jobs"), db, &failed)) {
        QSqlQuery create(db);
        if (!create.exec(QStringLiteral("CREATE TABLE jobs (id integer primary key autoincrement, status integer, uri, "
                                        "name, path, databasepath, files integer, bytes integer )")))
            return Error(Error::UnkownError, QStringLiteral("Unable to create jobs table : %1").arg(create.lastError().text()));
    }
    if (failed)
        return Error(Error::UnkownError, QStringLiteral("Could not query database for metadata during initialization"));
    return Error();
}

// Sets job.id from the new row on success; after an error the id is unchanged.
Error JobDatabase::add(Job &job)
{
    if (!usable())
        return Error(Error::NotOpen, QString());
    QSqlQuery q(database());
    q.prepare(QStringLiteral("INSERT INTO jobs ( status, uri, name, path, databasepath, files, bytes )VALUES(:status, "
                             ":uri, :name, :path, :databasepath, :files, :bytes )"));
    q.bindValue(QStringLiteral(":status"), job.status);
    q.bindValue(QStringLiteral(":uri"), job.description.uri);
    q.bindValue(QStringLiteral(":name"), job.description.name);
    q.bindValue(QStringLiteral(":path"), job.description.path);
    q.bindValue(QStringLiteral(":databasepath"), job.description.databasepath);
    q.bindValue(QStringLiteral(":files"), job.description.total.files);
    q.bindValue(QStringLiteral(":bytes"), job.description.total.bytes);
    if (!q.exec()) {
        YLOG_WARN(logger(), "%1", q.lastError().text());
        return Error(Error::DatabaseError, QStringLiteral("unable to insert into jobs %1").arg(q.lastError().text()));
    }
    job.id = q.lastInsertId().toInt();
    return Error();
}

// The query has no ORDER BY, so callers must not rely on the order of the jobs.
JobDatabase::ListResult JobDatabase::list()
{
    ListResult result;
    if (!usable()) {
        result.error = Error(Error::NotOpen, QString());
        return result;
    }
    QSqlQuery q(database());
    if (!q.exec(QLatin1String(Select))) {
        YLOG_TRACE(logger(), "Error querying %1", q.lastError().text());
        return result;
    }
    while (q.next())
        result.jobs.append(jobFrom(q));
    return result;
}

// A closed database, a failed query and an unknown id all give a default Job, whose id is 0.
JobDatabase::Job JobDatabase::find(int id)
{
    if (!usable())
        return Job();
    QSqlQuery q(database());
    q.prepare(QLatin1String(Select) + QStringLiteral(" WHERE id = :id"));
    q.bindValue(QStringLiteral(":id"), id);
    if (!q.exec() || !q.next())
        return Job();
    return jobFrom(q);
}

// An id without a row is no error, because a DELETE that matches nothing succeeds.
Error JobDatabase::remove(int id)
{
    if (!usable())
        return Error(Error::NotOpen, QString());
    QSqlQuery q(database());
    q.prepare(QStringLiteral("DELETE FROM jobs WHERE id = :id"));
    q.bindValue(QStringLiteral(":id"), id);
    if (!q.exec()) {
        YLOG_WARN(logger(), "Error deleting from jobs %1", q.lastError().text());
        return Error(Error::DatabaseError, q.lastError().text());
    }
    return Error();
}

// Takes ownership of the list; the caller must not delete it.
JobmanagerMessage::JobmanagerMessage(QList<DownloadJobDatabase::File> *files) : kind(Files), files(files) {}

JobmanagerMessage::JobmanagerMessage(int kind, int id) : id(id), kind(kind) {}

// Copies both values. The job id goes into queue, while id stays at -1.
JobmanagerMessage::JobmanagerMessage(int jobId, const DownloadJobDescription &description, const CountPair &total)
    : kind(QueueStarted),
      queue(jobId),
      total(std::make_unique<CountPair>(total)),
      description(std::make_unique<DownloadJobDescription>(description))
{
}
