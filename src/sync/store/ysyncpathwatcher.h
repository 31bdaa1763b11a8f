#pragma once

// The state of one path of the sync folder for the file manager's overlays:
// none, working, done or error. Combines the files sync events are working
// on, the files in error, the block index, the folder cache and the file rows.

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace YDao {
class YSyncDatabase;
}

namespace YSync {

// One per running sync, on the sync engine's thread, which alone changes its
// sets. pathState() may be asked on any thread: it reads the sets, the block
// index and the folder cache under their locks and the file rows as they are
// committed, so that the file manager's questions never wait for the
// engine's work.
class YSyncPathWatcher : public QObject
{
    Q_OBJECT

public:
    enum PathState { NoState = 0, Working = 1, Done = 2, ErrorState = 3 };

    // What the watcher reads besides its own sets.
    struct Sources
    {
        // The file rows of the sync.
        std::shared_ptr<YDao::YSyncDatabase> database;
        // The folder cache: whether a folder is cached (exact path), and its
        // updated flag (0 Updated, 1 NotUpdated).
        std::function<bool(const QString &)> folderCached;
        std::function<int(const QString &)> folderState;
    };

    explicit YSyncPathWatcher(Sources sources);
    // Reads a folder cache (anything with contains and folderState) without
    // keeping it alive.
    template<typename Cache>
    YSyncPathWatcher(std::shared_ptr<YDao::YSyncDatabase> database, const std::shared_ptr<Cache> &cache)
        : YSyncPathWatcher(Sources{std::move(database),
                                   [weak = std::weak_ptr<Cache>(cache)](const QString &path) {
                                       const auto c = weak.lock();
                                       return c && c->contains(path);
                                   },
                                   [weak = std::weak_ptr<Cache>(cache)](const QString &path) {
                                       const auto c = weak.lock();
                                       return c ? int(c->folderState(path)) : 1;
                                   }})
    {
    }
    ~YSyncPathWatcher() override;

    // The path's state; the first rule that holds decides: a blocked upload
    // strictly below it is an error; a working file works; an error file is
    // an error; a blocked path works; a folder (not a link) shows its cached
    // updated flag, none when not cached; a file shows done when its row is
    // Updated, else (no row included) working.
    int pathState(const QString &path) const;

    bool isWorking(const QString &path) const;
    bool isError(const QString &path) const;

signals:
    void pathStateChanged(QString path);

public slots:
    // Takes the path out of the error set first.
    void addWorkingFile(QString filepath);
    void removeWorkingFile(QString filepath);
    void addErrorFile(QString filepath);
    void removeErrorFile(QString filepath);
    void folderStateChanged(QString path);

private:
    Sources m_sources;
    // Held while the sets change on the engine's thread and while another
    // thread reads them.
    mutable QMutex m_setsLock;
    QSet<QString> m_workingFiles;
    QSet<QString> m_errorFiles;
};

} // namespace YSync
