#pragma once

// The spill store of one waiting line of the upload engine: requests wait in
// a SQLite file instead of memory, so that a scan that queues hundreds of
// thousands of files costs one integer per file. The file is disposable:
// open() deletes what an earlier run left and starts empty.
//
// Used only on the thread that opened it (the upload thread).

#include "uploaddata.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <deque>
#include <memory>
#include <vector>

class uploaddatabase
{
public:
    using request_ptr = std::shared_ptr<yupl::uploadrequest>;

    explicit uploaddatabase(const QString &path);
    ~uploaddatabase();

    uploaddatabase(const uploaddatabase &) = delete;
    uploaddatabase &operator=(const uploaddatabase &) = delete;

    // Deletes an earlier file, opens a new one and makes the table.
    Error open();
    // The store's connection, opened when needed; invalid when it cannot be opened.
    QSqlDatabase database();

    // Stores the request at the end of the line. Error::DatabaseError when
    // the row cannot be written (the request is then not stored),
    // Error::NoSpaceOnDevice when that is because the disk is full.
    Error insert(const request_ptr &req);
    // Takes the oldest stored request out. Only while ids is not empty.
    // A request whose row cannot be found or whose blob cannot be read comes
    // back with its id and error set to Error::DatabaseError.
    request_ptr next();
    // Deletes the request's row and the first occurrence of its id.
    Error remove(const request_ptr &req);

    std::vector<request_ptr> load_id(upload_id_t id);
    std::vector<request_ptr> load_tag(tag_t tag);
    // Loads, then takes out of the line and the table.
    std::vector<request_ptr> take_id(upload_id_t id);
    std::vector<request_ptr> take_tag(tag_t tag);

    QString count_text() const;
    int count() const { return int(ids.size()); }
    bool empty() const { return ids.empty(); }

    const QString path;
    // Lower-case hex MD5 of the path's UTF-8 bytes: one connection per file.
    const QString connection;

private:
    std::vector<request_ptr> load(const QString &sql, const QString &name, const QVariant &value,
                                  const char *warning);
    // A kept prepared statement, or nullptr when the database cannot be opened.
    QSqlQuery *prepared(std::unique_ptr<QSqlQuery> &slot, const char *sql);
    std::unique_ptr<QSqlQuery> query(const QString &sql);

    // The stored ids in insertion order: the queue's order and count.
    std::deque<upload_id_t> ids;

    std::unique_ptr<QSqlQuery> m_insert;
    std::unique_ptr<QSqlQuery> m_select;
    std::unique_ptr<QSqlQuery> m_delete;
};
