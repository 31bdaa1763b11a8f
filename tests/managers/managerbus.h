/*
 * Lets a test speak and listen on the message bus in a manager's place. BusPeer wraps what it
 * sends in an envelope of the type it was built with, and passes what it receives through
 * describe(), which copies the useful fields into a Seen. Tests query those copies with seen() and
 * count() after the payloads are gone. connectAll() has to run before the first message, because a
 * peer hears only those it subscribed to.
 */
#pragma once

// A bus peer for manager tests: publishes as any envelope type and records
// what it receives as plain values (the bus frees payloads once every
// subscriber took them).

#include "message.h"
#include "mountpointmessage.h"
#include "peermessages.h"
#include "publishsubscribe.h"
#include "scanmessages.h"
#include "taskmanagerproxy.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <functional>
#include <vector>

struct Seen
{
    int type = 0;
    // Stays -1 when describe() recognises no class for the content; BusPeer::seen() takes the same
    // value as "any kind".
    int kind = -1;
    int mountpointId = -1;
    Error error;
    QString path;
    int id = 0;
    int parentid = 0;
    int target = 0;
    bool sync = false;
    int mountpointRecordId = -1;
    std::vector<QString> strings;
    QHash<int, QSet<int>> scanRequests;
    QHash<int, int> errorCounts;
};

// Needs non-null content, because the error is read before any cast. Fields the matching class
// does not have keep their defaults.
inline Seen describe(int type, const MessageContent *content)
{
    Seen s;
    s.type = type;
    s.error = content->error();
    if (auto *n = dynamic_cast<const NetworkManagerMessage *>(content)) {
        s.kind = n->kind;
        s.mountpointId = n->mountpointId;
        s.path = n->path;
        s.id = n->id;
        s.parentid = n->parentid;
        s.target = n->target;
        s.sync = n->sync;
        s.mountpointRecordId = n->mountpoint.id;
        s.strings = n->strings;
    } else if (auto *u = dynamic_cast<const UploadErrorManagerMessage *>(content)) {
        s.kind = u->kind;
        s.scanRequests = u->scanRequests();
        s.errorCounts = u->errors();
    } else if (auto *t = dynamic_cast<const TaskManagerProxyMessage *>(content)) {
        s.kind = t->kind;
        s.mountpointId = t->mountpointId;
    } else if (auto *m = dynamic_cast<const MountpointMessage *>(content)) {
        s.kind = m->kind;
        s.mountpointId = m->mountpointId;
    } else if (auto *sm = dynamic_cast<const ScanManagerMessage *>(content)) {
        s.kind = sm->kind;
        s.mountpointId = sm->mountpointId;
    }
    return s;
}

class BusPeer : public PublishSubscribe
{
public:
    explicit BusPeer(int type) : m_type(type) {}

    // Whatever publish() hands back is deleted here; a null result makes that a no-op.
    void send(MessageContent *content) { delete publish(new Message(m_type, content)); }

    // The content pointer is good only during the call, so copy what is needed later.
    std::function<void(const Seen &, const MessageContent *)> onMessage;

    QList<Seen> seen(int type, int kind = -1) const
    {
        QList<Seen> out;
        for (const Seen &s : received) {
            if (s.type == type && (kind == -1 || s.kind == kind))
                out.append(s);
        }
        return out;
    }
    int count(int type, int kind = -1) const { return seen(type, kind).size(); }

    QList<Seen> received;

protected:
    void handleMessages() override
    {
        while (Message *m = take()) {
            if (!m->content)
                continue;
            const Seen s = describe(m->type, m->content);
            // Stored before the callback runs, so the callback already finds this message in
            // received.
            received.append(s);
            if (onMessage)
                onMessage(s, m->content);
        }
    }

private:
    int m_type;
};

// Subscribes each pair in both directions, so ten peers make 90 subscriptions; none of them hears
// itself.
inline void connectAll(const QList<PublishSubscribe *> &peers)
{
    for (PublishSubscribe *a : peers) {
        for (PublishSubscribe *b : peers) {
            if (a != b)
                a->subscribe(b);
        }
    }
}

// A finding of the scanner, for found messages.
inline std::shared_ptr<ScanManagerMessage::ScanFinding> finding(const QString &path, int type, int action,
                                                                int mountpoint, int id, int parent)
{
    return ScanManagerMessage::finding(path, type, action, mountpoint, id, parent);
}

// The list is copied into shared storage, so the caller's own may change afterwards. The message
// is a bare pointer, ready for BusPeer::send().
inline ScanManagerMessage *foundMessage(int mountpoint, const QList<std::shared_ptr<ScanManagerMessage::ScanFinding>> &list)
{
    auto *m = new ScanManagerMessage(mountpoint, ScanManagerMessage::Found);
    m->setFindings(std::make_shared<QList<std::shared_ptr<ScanManagerMessage::ScanFinding>>>(list));
    return m;
}
