/*
 * Prepares databases with known paths and checksums in a temporary folder, and plays two bus peers
 * around a task manager. AppFolder fills the scan and sync databases, which should happen before
 * the code under test opens them; the folder disappears with the object. NetworkStandIn records
 * each task manager message and then calls onRequest, from which a test replies through answer().
 * MountpointStandIn only sends, and discards what it receives.
 */
#pragma once

// An application-data folder with a scan database and a sync database that
// know some files by checksum, and a network-manager stand-in on the bus.

#include "mountpointmessage.h"
#include "peermessages.h"
#include "publishsubscribe.h"
#include "scandatabase.h"


#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

struct AppFolder
{
    QTemporaryDir dir;
    QString path() const { return dir.path(); }

    // Scan rows: (path, checksum); an empty checksum is a file not yet uploaded.
    bool addScanFiles(const QList<QPair<QString, QString>> &files)
    {
        QDir().mkpath(path() + QStringLiteral("/db"));
        Scan::Database db(path() + QStringLiteral("/db/sm.db"), [] { return false; });
        if (!db.initialize())
            return false;
        for (const auto &f : files) {
            Scan::Database::FilesTableRecord record;
            record.path = f.first;
            record.mountpoint = 1;
            const int id = db.addFile(record);
            if (id < 0)
                return false;
            // Without a checksum the row stays as addFile() made it.
            if (!f.second.isEmpty())
                db.setFileState(id, f.second, false);
        }
        db.close();
        return true;
    }

    bool addSyncFiles(const QList<QPair<QString, QString>> &files)
    {
        QDir().mkpath(path() + QStringLiteral("/db"));
        bool ok = true;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture-sync"));
            db.setDatabaseName(path() + QStringLiteral("/db/dlsq.db"));
            ok = db.open();
            QSqlQuery q(db);
            ok = ok && q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ywt_files (ywc_id integer primary key, "
                                             "ywc_localpath text, ywc_checksum text)"));
            for (const auto &f : files) {
                q.prepare(QStringLiteral("INSERT INTO ywt_files (ywc_localpath, ywc_checksum) VALUES (?, ?)"));
                q.addBindValue(f.first);
                q.addBindValue(f.second);
                // After a failed step the && keeps later inserts from running, and the caller gets
                // false.
                ok = ok && q.exec();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture-sync"));
        return ok;
    }
};

// Records the task manager's messages and answers its requests the way the
// network manager does, through the functions given.
class NetworkStandIn : public PublishSubscribe
{
public:
    struct Seen
    {
        int kind;
        int value;
        std::vector<QPair<QString, QString>> files;
    };
    QList<Seen> seen;
    std::function<void(int kind)> onRequest;

    void answer(int kind, std::vector<QString> strings, Error error = Error())
    {
        auto *m = new NetworkManagerMessage(kind, -1, error);
        m->strings = std::move(strings);
        delete publish(new Message(Message::NetworkManager, m));
    }
    int count(int kind) const
    {
        int n = 0;
        for (const Seen &s : seen)
            n += s.kind == kind;
        return n;
    }

protected:
    void handleMessages() override
    {
        while (Message *m = take()) {
            const auto *tm = dynamic_cast<const TaskManagerMessage *>(m->content);
            // Other envelopes and other contents are dropped, so seen holds task manager messages
            // alone.
            if (m->type != Message::TaskManager || !tm)
                continue;
            seen.append({tm->kind, tm->value, tm->files});
            if (onRequest) {
                const int kind = tm->kind;
                // Deferred to the event loop, so that no answer is published from inside
                // handleMessages(). The kind is copied because the message may be gone by then,
                // and passing this as context cancels the call if the peer is destroyed first.
                QTimer::singleShot(0, this, [this, kind] { onRequest(kind); });
            }
        }
    }
};

class MountpointStandIn : public PublishSubscribe
{
public:
    void send(int kind, int id) { delete publish(new Message(Message::MountpointMessage, new MountpointMessage(kind, id))); }

protected:
    void handleMessages() override
    {
        // Takes messages only to empty the queue.
        while (take()) {
        }
    }
};
