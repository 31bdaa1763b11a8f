#pragma once

#include "filesystemwatcher.h"

#include <QSet>
#include <QString>

#include <map>
#include <memory>

class QTimer;

namespace platform {
class InotifyTree;
}

// The Linux platform watcher: one inotify tree per watched root, drained
// every 250 ms on the watcher thread.
class InotifyFilesystemWatcherPrivate : public FilesystemWatcherPrivate
{
    Q_OBJECT

public:
    static constexpr qint64 PollMs = 250;
    // How often folders whose watch failed are tried again (and looked at).
    static constexpr qint64 RetryUnwatchedMs = 60000;

    explicit InotifyFilesystemWatcherPrivate(QObject *parent = nullptr);
    ~InotifyFilesystemWatcherPrivate() override;

public slots:
    void add(Watch *w) override;
    void remove(Watch *w) override;
    void loop() override;
    // Stops the timer and lets go of every root (before the thread ends).
    void shutdown();

    // Kernel watches held for all roots.
    int watchCount() const;
    // Test aids: stop reading a root (its kernel queue fills up), and make
    // its next read fail with an errno.
    void holdReading(int watchId, bool held);
    void failNextRead(int watchId, int err);
    void failWatchesBelow(int watchId, const QString &prefix, int err);

private:
    struct Root
    {
        int watchId = -1;
        QString path;
        std::unique_ptr<platform::InotifyTree> tree;
        bool broken = false;
        int reportedFailedWatches = 0;
        qint64 lastRetryMs = 0;
        // Unnamable paths named in the log already (a bounded number).
        QSet<QByteArray> reportedUnnamable;
    };

    void drain(Root &root);

    std::map<int, Root> m_roots; // by watch id
    QTimer *m_timer = nullptr;
};
