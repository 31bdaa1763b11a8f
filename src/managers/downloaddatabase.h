#pragma once

#include "count.h"
#include "error.h"
#include "preparedstatements.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QString>

#include <memory>

// The on-disk queue of single-file downloads of the download worker (dl.db).
// Emptied whenever it is opened: the queue lasts only while the client runs.
// Used by the download worker's thread only; one open instance per process.
class DownloadDatabase
{
public:
    static const QString ConnectionName; // "downloaddb"

    struct DownloadRecord
    {
        int callerid = -1;
        int id = -1;
        int revision = -1;
        int queue = -1;
        int state = 1;
        qint64 size = -1;
        QString checksum;
        QString localpath;
        QString remotepath;
        uint modified = 0;
        uint created = 0;
        int attempts = 0;
        int flags = 0;
        QString root; // the folder the download writes inside
    };
    using Record = std::shared_ptr<DownloadRecord>;

    struct AddResult
    {
        Error error;
        QHash<int, Count> added;
        Count total;
        // Records that were not queued, each with the reason; their requesters must be answered.
        QList<QPair<Record, Error>> dropped;
    };

    struct SelectResult
    {
        Error error;
        QList<Record> records;
    };

    explicit DownloadDatabase(const QString &folder);
    ~DownloadDatabase();

    Error open();
    void close();
    bool isOpen() const { return m_opened; }
    QString path() const { return m_path; }
    int pending() const { return m_pending; }

    AddResult add(QList<Record> &records);
    SelectResult select(int queue);
    SelectResult takeNext(int space);
    // Every waiting row (state 1) of every queue, whatever `pending` says.
    SelectResult selectWaiting();
    void queueRemove(int id);
    void remove();
    void queueState(const Record &record);
    void setState();
    Error clearNotInState(int state);
    Error removeOne(int id);

private:
    QSqlDatabase db() const;
    Error prepare();
    SelectResult runSelect(const QString &sql, int queue, int space, bool byQueue, bool limited);
    // Every download writes the queue twice: its statements are parsed once.
    QSqlQuery &statement(const QString &sql);

    QString m_path;
    bool m_opened = false;
    int m_pending = 0;
    QList<int> m_removals;
    QList<Record> m_stateWrites;
    PreparedStatements m_statements;
};
