#pragma once

#include "crashreport.h"
#include "error.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkReply;
class QTemporaryDir;
class ServiceThread;
class YNetworkAccessManager;

namespace Yftp {
class ChecksumThread;
struct ChecksumRequest;
} // namespace Yftp

namespace Crashreporter {

// One upload of a report: the session description or one file.
struct UploadItem
{
    bool isSession = false;
    int id = 0;
    ReportFile file;
    QFile *body = nullptr; // owned while the upload runs
    QNetworkReply *reply = nullptr;
};

// Collects the client's crash dumps, logs and databases into a report,
// remembers in "c.db" (in the application folder) what it offered and
// uploaded, and uploads a report to the diagnostics service: the session
// description first, then each file once its MD5 is known, one checksum at a
// time and at most three uploads at once.
//
// The reporter serves one report and lives on one thread; its signals are
// emitted there. Uploads go over HTTPS and the client's TLS set-up; plain
// HTTP is used only when the server is named with "http://" and is a
// loopback address.
class Reporter : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxRunningUploads = 3;
    // A stored file with more attempts drops out of later reports.
    static constexpr int MaxAttempts = 5;

    // network may be null when the reporter only collects; an upload then
    // sends through an access object of its own.
    Reporter(YNetworkAccessManager *network, const QString &userName, const QString &appDir,
             const QString &userAgent, QObject *parent = nullptr);
    ~Reporter() override;

    // Collects the sources of the mask (CollectMask bits) and merges them
    // with the bookkeeping. The file list is written to the log.
    FullReport collect(int mask);
    static bool hasCrash(const FullReport &report);

    // When set, every log file and database is uploaded from a temporary
    // copy, not only the ".log" files.
    void setCopyFiles(bool copyAll) { m_copyAll = copyAll; }
    // The diagnostics service: its port, the owner the reports are filed
    // under, and its host ("name", or an address "https://name[:port]" whose
    // port takes the place of the given one).
    void setServer(int port, const QString &owner, const QString &host);

    // The address of one upload; empty (with *error set) when the owner or the
    // name cannot be a path segment.
    QUrl upload_url(const QString &kind, const QString &fileName, Error *error = nullptr) const;
    // "crash", "logfile", "database"; empty for an unknown type.
    static QString kind_name(int type);
    static QString describe_item(const ReportFile &file);

    // The databases of the client that a report may carry.
    static QStringList ownDatabaseNames();

    QString appDir() const { return m_appDir; }
    quint32 creationTime() const { return m_created; }
    // Where the temporary copies of the report under way are; empty when none are made.
    QString copyFolder() const;

public slots:
    // Starts the upload of a report (once per reporter).
    void add_files(Crashreporter::FullReport report);
    // Stops the report; finished() follows once with Error::Cancelled.
    void abort();

signals:
    void started(int id, qint64 size, QString path);
    void progress(int id, qint64 completed, qint64 total);
    void completed(int id);
    void finished(Error err);

private slots:
    void push_uploads();
    void checksum_finished(Yftp::ChecksumRequest *r, Error e, QString result);

private:
    void push_finished();
    void start_session_upload();
    void start_file_upload(UploadItem item);
    void net_finished(QNetworkReply *reply);
    void upload_progress(QNetworkReply *reply, qint64 sent, qint64 total);
    QNetworkRequest build_request(const QUrl &url, const QByteArray &checksum, qint64 size) const;
    void prepare_copy(ReportFile &file, int index);
    void record(const ReportFile &file, const char *insertFailure, const char *updateFailure);
    void end(const Error &err);
    void release_checksum_worker();
    YNetworkAccessManager *network();

    // Collection.
    QString m_userName;
    QString m_appDir;
    QString m_userAgent;
    quint32 m_created = 0;
    std::unique_ptr<ReportCache> m_cache;
    SessionInfo m_session;

    // Upload.
    QPointer<YNetworkAccessManager> m_network;
    std::unique_ptr<YNetworkAccessManager> m_ownNetwork;
    int m_port = 443;
    QString m_owner;
    QString m_host; // scheme and authority, e.g. "https://host"
    QByteArray m_apiKey;
    QByteArray m_sessionKey;
    bool m_copyAll = false;
    bool m_deleteCrashDumps = false;
    bool m_aborted = false;
    bool m_added = false;
    bool m_ended = false;
    QList<ReportFile> m_waiting;
    QHash<QString, UploadItem> m_checksumming; // path hashed -> item; at most one
    QSet<Yftp::ChecksumRequest *> m_requests;   // handed to the worker, not answered yet
    QList<UploadItem> m_queue;
    QHash<QNetworkReply *, UploadItem> m_running;
    int m_nextId = 1;
    Error m_failure; // the first upload that failed
    std::unique_ptr<QTemporaryDir> m_copyDir;
    ServiceThread *m_checksumThread = nullptr;
    Yftp::ChecksumThread *m_checksumWorker = nullptr;
};

} // namespace Crashreporter
