#pragma once

// The base of the tasks that the service asks the client to run, and the
// read-only look-up connections they use.

#include "error.h"

#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

// One named read-only SQLite connection for look-ups by checksum. It belongs
// to the thread that opened it.
class db
{
public:
    db(QString path, QString connectionName);
    virtual ~db();

    // Adds the read-only connection and opens it; false (with a debug line) on failure.
    bool open();
    void close();

    // (kind, path) of the first row with the checksum, or two empty texts.
    virtual QPair<QString, QString> lookup_checksum(const QString &checksum) = 0;

    QString path() const { return m_path; }
    QString connectionName() const { return m_connectionName; }

protected:
    QString m_path;
    QString m_connectionName;
};

class abstracetask : public std::enable_shared_from_this<abstracetask>
{
public:
    explicit abstracetask(int key) : key(key) {}
    virtual ~abstracetask() = default;

    virtual void start() = 0;
    virtual void setError(Error err) = 0;

    int key = 0;
    bool started = false;
    std::vector<std::shared_ptr<db>> databases;
    std::function<void(Error)> finished;
    std::function<bool()> cancelled = [] { return false; };
    Error error;
    std::function<void()> requestChecksums;

protected:
    // Calls finished once: it is taken out of the task first.
    void callFinished();
};
