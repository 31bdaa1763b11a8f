#pragma once

#include "downloadjobdatabase.h"
#include "downloadtypes.h"
#include "error.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QThread;

namespace YDownload {

// What the parser had to change or leave out on the way: the characters it
// replaced in local names, and the rows it refused (a name that would lead
// the download out of its folder).
struct EncounteredError
{
    int replacedCount = 0;
    QHash<QChar, int> replaced;
    QString text;
    int files = 0;
    qint64 bytes = 0;
};

// One file as the changelog lists it, or as the browser hands it over.
struct Entry
{
    qint64 size = -1;
    int revision = 0;
    QString checksum;
    uint modified = 0;
    uint created = 0;
    QString name;
    QString path; // the folder while read; the file's own path once complete
    bool deleted = false;
    int state = 0; // 1 added, 2 incomplete, 3 completed, 4 corrupt

    static int stateOf(const QString &text);
};

// The streamed listing of one folder.
class YChangeLogRequest
{
public:
    explicit YChangeLogRequest(const QString &path) : path(path) {}

    QString path;
    QXmlStreamReader xml;
    bool finished = false;
    bool failed = false;
    std::unique_ptr<Entry> pending;
    QString element;
    QString text; // of the element being read
    QString basePath;
    bool expectBase = false;
    bool opened = false; // the changelog element has begun
    QPointer<QNetworkReply> reply;
};

// Turns a selection of stored folders and files into a download job: lists
// each folder on the file service in the changelog form (read 1024 bytes at
// a time, as it arrives), writes a row per file into the job's own database
// through the committer on a second thread, and announces the job with
// startedQueue once every listing has ended. Lives on a thread of its own;
// it ends itself (and so its thread) once the committer has finished, after
// stoprightnow.
class YDownloadParser : public QObject
{
    Q_OBJECT

public:
    using RequestDecorator = std::function<void(QNetworkRequest &)>;

    YDownloadParser(const QString &userName, const QString &baseUrl, const QString &appDir,
                    QObject *parent = nullptr);
    ~YDownloadParser() override;

    // Set-up, before the parser moves to its thread.
    void setRequestDecorator(RequestDecorator decorator) { m_decorator = std::move(decorator); }
    void setIncludeDeletedFolders(const QStringList &folders) { m_includeDeleted = folders; }
    void addRequest(const QString &path);
    void addFiles(const QList<Entry> &files) { m_directFiles.append(files); }

    // The relative path of a row below the job's folder, from its server
    // path and the listed folder's path; empty when the row must not be
    // downloaded (a name that is empty, "." or "..", or an absolute form).
    // Invalid characters become "_"; replaced receives them.
    static QString relativePath(const QString &uri, const QString &basePath, QList<QChar> *replaced = nullptr);
    // The job database's path for a creation time: "dljdb.<secs>.db", or with
    // ".<n>" after the seconds when that name is taken (a file on disk or an
    // open connection).
    static QString jobDatabaseName(const QString &folder, qint64 secs);
    // The rows a changelog answer gives, read as a listing reads it, in
    // pieces of pieceSize bytes; basePath receives the listed folder's path.
    static QList<DownloadJobDatabase::File> readChangelog(const QByteArray &body, const QString &userName,
                                                          const QStringList &includeDeleted, int pieceSize,
                                                          QString *basePath = nullptr);

    DownloadJobDescription description() const { return m_description; }
    int requestCount() const { return m_requests.size(); }

public slots:
    void startLoading();
    void stoprightnow(bool commit);
    void failure(Error err);
    void commitCompleted();
    void parseProgress(qint64 processedFiles, QString queueidentifier);

signals:
    void startedQueue(DownloadJobDescription job);
    void parseProgress(qint64 files, qint64 bytes);
    void parseWarning(YDownload::EncounteredError err);
    // The committer has stored every row handed to it and let go of the job
    // database: a kept job may now be read by the job manager.
    void committed(bool kept);

private:
    void startRequest(YChangeLogRequest *request);
    void requestHasData(QNetworkReply *reply);
    void requestFinished(QNetworkReply *reply);
    void endRequest(YChangeLogRequest *request);
    void parse(YChangeLogRequest *request);
    void handleEntry(YChangeLogRequest *request, Entry &entry);
    void accept(const Entry &entry, const QString &basePath);
    void flushBatch();
    void checkCompletion();
    void stopCommitter();
    YChangeLogRequest *requestOf(QNetworkReply *reply) const;
    // Reading waits while this many batches are on their way to the database.
    static constexpr int MaxBatchesInFlight = 20;
    void batchStored();

    QString m_user;
    QString m_baseUrl;
    QString m_appDir;
    RequestDecorator m_decorator;
    QNetworkAccessManager *m_network = nullptr;
    DownloadJobDescription m_description;
    DownloadJobComitter *m_committer = nullptr;
    QThread *m_committerThread = nullptr;
    QList<DownloadJobDatabase::File> m_batch;
    bool m_keep = true;
    bool m_stopping = false;
    bool m_committerStopped = false;
    bool m_announced = false;
    EncounteredError m_warning;
    QList<YChangeLogRequest *> m_requests;
    QHash<QNetworkReply *, YChangeLogRequest *> m_replies;
    QList<Entry> m_directFiles;
    int m_inFlight = 0;
    qint64 m_files = 0;
    qint64 m_bytes = 0;
    QStringList m_includeDeleted;
};

} // namespace YDownload

Q_DECLARE_METATYPE(YDownload::EncounteredError)
