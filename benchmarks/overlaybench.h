// What the two overlay benchmarks share: the sync folder's paths, a sync
// engine answering from a table, the scanner's and mount point manager's
// seats on the bus, and the percentiles of a run.
#pragma once

#include "mountpointmessage.h"
#include "peermessages.h"
#include "publishsubscribe.h"
#include "scanmessages.h"
#include "syncpathstates.h"

#include <QSet>
#include <QString>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace overlaybench {

const int FilesPerFolder = 1000;

inline QString filePath(const QString &root, int i)
{
    return QStringLiteral("%1/folder %2/file %3.txt").arg(root).arg(i / FilesPerFolder).arg(i % FilesPerFolder);
}

// The sync engine's answer from a table of the first `files` paths.
class TableEngine : public ::SyncPathStates
{
public:
    TableEngine(const QString &root, int files)
    {
        for (int i = 0; i < files; ++i)
            known.insert(filePath(root, i));
    }
    void query_path_state(const QString &path, Answer answer) override
    {
        answer(known.contains(path) ? shellext::net::Updated : shellext::net::ErrorState);
    }
    QSet<QString> known;
};

// The scanner's seat on the bus: answers every path query at once.
class InstantScanner : public PublishSubscribe
{
public:
    std::atomic<int> asked{0};

protected:
    void handleMessages() override
    {
        while (::Message *m = take()) {
            const auto *c = dynamic_cast<const ShellmanagerMessage *>(m->content);
            if (m->type != ::Message::ShellManager || !c || c->kind != ShellmanagerMessage::PathQuery)
                continue;
            ++asked;
            auto *answer = new ScanManagerMessage(-1, ScanManagerMessage::PathQueried);
            answer->pathState = std::make_unique<ScanManagerMessage::PathState>();
            answer->pathState->path = c->path;
            answer->pathState->state = shellext::net::Updated;
            delete publish(new ::Message(::Message::ScanManager, answer));
        }
    }
};

// The mount point manager's seat: sends what the benchmark tells it, reads nothing.
class MountpointSeat : public PublishSubscribe
{
public:
    void send(MessageContent *content) { delete publish(new ::Message(::Message::MountpointMessage, content)); }

protected:
    void handleMessages() override
    {
        while (take()) {
        }
    }
};

struct Figures
{
    qint64 p50 = 0, p99 = 0, max = 0;
    int count = 0;
};

inline Figures figures(std::vector<qint64> us)
{
    Figures f;
    if (us.empty())
        return f;
    std::sort(us.begin(), us.end());
    f.count = int(us.size());
    f.p50 = us[us.size() / 2];
    f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    f.max = us.back();
    return f;
}

} // namespace overlaybench
