/*
 * Runs a real mount point manager against recording peers, so a test can check what the manager
 * sends and script what it hears back. Incoming mount point messages are copied into a list and
 * then passed to an optional callback, which may queue an answer through the event loop. The scan
 * and network peers install such callbacks in their constructors, while the other four only
 * record. Folders and schedules are seeded into the database first, then the manager is built,
 * linked to the peers and started. Queued answers arrive only while the test keeps the event loop
 * running.
 */
#pragma once

// Scripted stand-ins of the scan, network, download, upload-error,
// exception and Explorer-link managers on the real bus, and a fixture that
// builds a mount point manager with its worker among them.

#include "clock.h"
#include "loopbackserver.h"
#include "mountpointdatabase.h"
#include "mountpointmanager.h"
#include "mountpointmessage.h"
#include "mountpointworker.h"
#include "peermessages.h"
#include "publishsubscribe.h"
#include "scanmessages.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

// Holds values copied out of a message, so a test can inspect them after the handler has moved on.
// A list payload is reduced to its ids.
struct Received
{
    int kind = 0;
    int mountpointId = 0;
    bool flag = false;
    bool immediate = false;
    QStringList paths;
    QList<int> listIds;
    Mountpoint mountpoint;
};

class StandIn : public PublishSubscribe
{

public:
    explicit StandIn(int type) : m_type(type) {}

    // Publishes now.
    void send(MessageContent *content) { delete publish(new Message(m_type, content)); }
    // Publishes from the event loop, as a manager answering from its worker does.
    void sendLater(std::function<MessageContent *()> make)
    {
        QTimer::singleShot(0, this, [this, make] { send(make()); });
    }

    QList<Received> received;
    std::function<void(const Received &)> onMessage;

    QList<Received> ofKind(int kind) const
    {
        QList<Received> result;
        for (const Received &r : received) {
            if (r.kind == kind)
                result.append(r);
        }
        return result;
    }
    int count(int kind) const { return ofKind(kind).size(); }
    // Keeps arrival order, so a test can compare whole sequences, for instance that a stop came
    // before a start.
    QList<int> kinds() const
    {
        QList<int> result;
        for (const Received &r : received)
            result.append(r.kind);
        return result;
    }

protected:
    void handleMessages() override
    {
        // Drains the queue until take() returns null. Messages of another type or content are
        // taken too, but leave no trace in received.
        while (Message *m = take()) {
            auto *mm = dynamic_cast<const MountpointMessage *>(m->content);
            if (m->type != Message::MountpointMessage || !mm)
                continue;
            Received r;
            r.kind = mm->kind;
            r.mountpointId = mm->mountpointId;
            r.flag = mm->flag;
            r.immediate = mm->immediate;
            r.paths = mm->paths();
            for (const Mountpoint &x : mm->list())
                r.listIds.append(x.id);
            r.mountpoint = mm->mountpoint();
            // Recorded before the callback runs, so a callback that looks at received already
            // finds the current message there.
            received.append(r);
            if (onMessage)
                onMessage(r);
        }
    }

private:
    int m_type;
};

// The scan manager stand-in confirms starts (5) and stops (6) unless told not to.
class ScanStandIn : public StandIn
{
public:
    ScanStandIn() : StandIn(Message::ScanManager)
    {
        // The flags are read when a message arrives. Clearing one later does not withdraw a
        // confirmation that is already queued.
        onMessage = [this](const Received &r) {
            if (r.kind == MountpointMessage::Start && confirmStarts)
                confirm(r.mountpointId, ScanManagerMessage::Available);
            if (r.kind == MountpointMessage::StartList && confirmStarts) {
                // A list start is confirmed id by id: ids 3 and 4 queue two separate Available
                // messages, not one for the list.
                for (int id : r.listIds)
                    confirm(id, ScanManagerMessage::Available);
            }
            if (r.kind == MountpointMessage::Stop && confirmStops)
                confirm(r.mountpointId, ScanManagerMessage::Unavailable);
        };
    }
    void confirm(int id, int kind)
    {
        sendLater([id, kind] { return new ScanManagerMessage(id, kind); });
    }
    bool confirmStarts = true;
    bool confirmStops = true;
};

// The network manager stand-in creates and deletes folders and confirms
// starts (12) and stops (13).
class NetworkStandIn : public StandIn
{
public:
    NetworkStandIn() : StandIn(Message::NetworkManager)
    {
        onMessage = [this](const Received &r) {
            const int id = r.mountpointId;
            if (r.kind == MountpointMessage::Start && confirmStarts)
                answer(NetworkManagerMessage::Available, id);
            if (r.kind == MountpointMessage::StartList && confirmStarts) {
                for (int x : r.listIds)
                    answer(NetworkManagerMessage::Available, x);
            }
            if (r.kind == MountpointMessage::Stop && confirmStops)
                answer(NetworkManagerMessage::Unavailable, id);
            // The error is copied when the request arrives, so changing createError afterwards
            // affects only later requests. A default Error is sent unless the test sets one.
            if (r.kind == MountpointMessage::Create && answerCreates)
                answer(NetworkManagerMessage::Created, id, createError);
            if (r.kind == MountpointMessage::Delete && answerDeletes)
                answer(NetworkManagerMessage::Removed, id, deleteError);
        };
    }
    void answer(int kind, int id, const Error &e = Error())
    {
        sendLater([kind, id, e] { return new NetworkManagerMessage(kind, id, e); });
    }
    bool confirmStarts = true;
    bool confirmStops = true;
    bool answerCreates = true;
    bool answerDeletes = true;
    Error createError;
    Error deleteError;
};

struct BusFixture
{
    explicit BusFixture(double clockFactor = 10.0) : clock(clockFactor)
    {
        appData = dir.path() + "/Vendor/App";
        root = dir.path() + "/home";
        QDir().mkpath(appData + "/db");
        QDir().mkpath(root + "/data");
    }
    ~BusFixture()
    {
        delete manager;
    }

    QString dbPath() const { return appData + "/db/mm.db"; }
    QString folder(const QString &name) const
    {
        const QString path = root + "/data/" + name;
        QDir().mkpath(path);
        return path;
    }
    // Stores a folder before the manager starts.
    int seed(const QString &name, Mountpoint::StatusName status, bool exists = true, int type = 0, int location = 0)
    {
        const QString path = exists ? folder(name) : root + "/gone/" + name;
        MountpointDatabase db(dbPath(), "seed");
        if (db.open().isError())
            return -1;
        Mountpoint m(name, path, type);
        m.status = status;
        // The same device name that build() gives the manager.
        m.device = "PC";
        if (location)
            m.location = location;
        db.add(m);
        db.close();
        return m.id;
    }
    void seedSchedules(const QList<YScheduler::YSchedulerPeriod> &periods)
    {
        MountpointDatabase db(dbPath(), "seed");
        db.open();
        QMultiHash<int, YScheduler::YSchedulerPeriod> table;
        for (const auto &p : periods)
            table.insert(-1, p);
        db.saveSchedules(table);
        db.close();
    }

    QList<StandIn *> all() { return {&*scan, &*net, &*dl, &*uem, &*exc, &*shell}; }

    // Reads userName and confirmationTimeout once, so set them before this call. The manager is
    // linked but not started, which leaves room for further setup before start().
    void build()
    {
        auto *worker = new MountpointWorker;
        worker->setTickInterval(20);
        manager = new MountpointManager(dbPath(), "PC", userName, worker);
        manager->setTickInterval(200);
        manager->setConfirmationTimeout(confirmationTimeout);
        for (StandIn *s : all()) {
            manager->subscribe(s);
            s->subscribe(manager);
        }
    }
    void start()
    {
        // Skipped when the test has already called build() itself, so that manager and its links
        // are kept.
        if (!manager)
            build();
        manager->start();
    }

    // Returns the first match, or a default Mountpoint when no name matches.
    Mountpoint byName(const QString &name) const
    {
        for (const Mountpoint &m : manager->mountpointList()) {
            if (m.name == name)
                return m;
        }
        return Mountpoint();
    }
    Mountpoint::StatusName status(int id) const { return manager->mountpointById(id).status; }

    // Declared first, so it is constructed before the other members and destroyed after them.
    yclock::ScopedClock clock;
    QTemporaryDir dir;
    QString appData; // the application-data folder (excluded from backup)
    QString root;    // the user's folders
    MountpointManager *manager = nullptr;
    std::unique_ptr<ScanStandIn> scan = std::make_unique<ScanStandIn>();
    std::unique_ptr<NetworkStandIn> net = std::make_unique<NetworkStandIn>();
    std::unique_ptr<StandIn> dl = std::make_unique<StandIn>(Message::Downloader);
    std::unique_ptr<StandIn> uem = std::make_unique<StandIn>(Message::UploadError);
    std::unique_ptr<StandIn> exc = std::make_unique<StandIn>(Message::ExceptionManager);
    std::unique_ptr<StandIn> shell = std::make_unique<StandIn>(Message::ShellManager);
    qint64 confirmationTimeout = 60000;
    QString userName = "user";
};
