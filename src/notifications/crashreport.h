#pragma once

#include "error.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

// The values of a diagnostics report: the files it offers, the description of
// the running program sent with it, and the bookkeeping database "c.db" that
// remembers which files were offered and uploaded.
namespace Crashreporter {

// The kind of a report file; the same numbers are stored in "c.db".
enum FileType { CrashDump = 1, LogFile = 2, Database = 4 };

// What a collection looks at, one bit per source.
enum CollectMask {
    CollectCrashDumps = 1,
    CollectLogFiles = 2,
    CollectDatabases = 4,
    // The logs of the helper programs in the shared data folder (only with CollectLogFiles).
    CollectHelperLogs = 8,
    CollectAll = 15,
};

// One collected file.
struct ReportFile
{
    ReportFile() = default;
    // A file found on disk: valid, with its current size.
    ReportFile(int type, const QString &path, quint32 time);

    int type = 0;
    QString path;     // absolute path as found
    QString copyPath; // the temporary copy uploaded in its place, when one was made
    quint32 time = 0; // the collecting reporter's creation time (seconds since 1970), or the stored one
    int attempts = 0;
    bool known = false; // an upload of it answered 200
    bool valid = false;
    qint64 size = 0;
    QString checksum; // lower-case hex MD5 of the uploaded bytes, once computed
};

// The description of the running program, sent first with every report.
struct SessionInfo
{
    // The default is unusable and handled, so that nothing is sent for it.
    Error error = Error(Error::Invalidated, QString());
    QHash<QString, QString> values;
    bool handled = true;

    // "version_when_detected", the MD5 of the program file as "checksum" and
    // the "PATH" of the environment.
    static SessionInfo make_session_info(const QString &version);
    // <?xml ...?><data><key>value</key>...</data>. Characters that XML 1.0
    // cannot carry are left out of the values.
    QByteArray toXml() const;
};

// The result of a collection.
struct FullReport
{
    Error error;
    QList<ReportFile> files; // crash dumps, then databases, then log files
    SessionInfo session;
    // The upload deletes each crash dump once the service has taken it.
    bool deleteCrashDumps = false;
};

// The bookkeeping database "c.db": one row per offered file, identified by
// its (path, time). Every operation works on the named connection as found
// open; before open() (or after close()) they fail.
class ReportCache
{
public:
    ReportCache(const QString &path, const QString &connectionName);
    ~ReportCache();
    ReportCache(const ReportCache &) = delete;
    ReportCache &operator=(const ReportCache &) = delete;

    QString path() const { return m_path; }
    bool isOpen() const;

    Error open();
    Error create();
    Error list(QList<ReportFile> *files) const;
    bool contains(const ReportFile &file) const;
    Error insert(const ReportFile &file);
    Error update(const ReportFile &file);
    void close();

private:
    QString m_path;
    QString m_connection;
};

void registerMetaTypes();

} // namespace Crashreporter

Q_DECLARE_METATYPE(Crashreporter::FullReport)
