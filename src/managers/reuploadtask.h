#pragma once

// The "UPLOAD_CHECKSUMS" task: finds local files for the checksums whose
// content the service misses, in the scan database (backup folders) and the
// sync database, reports the figures to the maintenance service and ends;
// the task manager then has the found files uploaded again.
//
// The look-ups run in chunks (check_next) so that the worker that runs the
// task never holds its lock during them; each checksum costs at least 50 ms.
// A list is capped at MaxChecksums.

#include "abstracetask.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <memory>
#include <tuple>
#include <vector>

class QNetworkReply;
class YNetworkAccessManager;
namespace yauth {
class store;
class token;
class error;
} // namespace yauth

class scandb : public db
{
public:
    using db::db;
    QPair<QString, QString> lookup_checksum(const QString &checksum) override;
};

class syncdb : public db
{
public:
    using db::db;
    QPair<QString, QString> lookup_checksum(const QString &checksum) override;
};

class reuploadtask : public abstracetask
{
public:
    static constexpr int Key = 1;
    static constexpr int MaxChecksums = 5000;
    static constexpr int ChunkSize = 20;
    static constexpr qint64 PauseMs = 50;

    struct result
    {
        QString checksum;
        QString kind; // "scan" or "sync"
        QString path;
    };

    reuploadtask(QString scanDbPath, QString syncDbPath);
    ~reuploadtask() override;

    void start() override;
    void setError(Error err) override;

    // Takes the list (at most MaxChecksums of it); an empty list ends the task at once.
    void check(std::vector<QString> list);
    // Looks up the next chunk; after the last one (or a cancel) reports. True while checking.
    bool check_next();
    // check followed by every chunk (tests, small lists).
    void check_all(std::vector<QString> list);
    bool checking() const { return m_checking; }
    // Whether a list was taken; a task checks one list only.
    bool checked() const { return m_checked; }

    std::vector<QString> checksums;
    std::vector<result> results;
    std::shared_ptr<YNetworkAccessManager> network;
    std::shared_ptr<yauth::store> store;

    // "stats=" and the indented JSON object of the figures.
    static QByteArray stats_body(int found, int lookedFor, qint64 durationMs);
    // The statistics address for the user; empty when the name cannot form a path.
    static QUrl stats_url(const QString &username);

private:
    void report(int found, int lookedFor, qint64 duration);
    void post_stats(std::shared_ptr<yauth::token> token, std::shared_ptr<yauth::error> err, int found,
                    int lookedFor, qint64 duration);
    void onStatsPosted(QNetworkReply *reply, const QUrl &url);

    bool m_checking = false;
    bool m_checked = false;
    size_t m_next = 0;
    int m_lookedFor = 0;
    int m_found = 0;
    qint64 m_t0 = 0;
};
