#pragma once

// The shell manager's worker: on a thread of its own it owns the connection
// to the file-manager extension, tries again at most every 5000 ms while
// there is none, and sends the queued answers and root lists.

#include "abstractmanagerworker.h"
#include "shellnet.h"

#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>

namespace shellext {
class shell;
struct request;
} // namespace shellext

class ShellmanagerWorker : public AbstractManagerWorker
{
    Q_OBJECT

public:
    static constexpr qint64 RetryMs = 5000;
    static constexpr const char *SocketBaseName = "yshxt";

    explicit ShellmanagerWorker(QObject *owner = nullptr);
    ~ShellmanagerWorker() override;

    // Queue an answer or a root list (any thread); the next work step, which
    // follows at once, sends it. An answer given on the worker's own thread
    // goes out at once.
    void pathResponse(const QString &path, shellext::net::PathState state);
    void queueRootList(const shellext::net::RootList &list);

    // The folder of the extension's socket: the test-only setting's folder,
    // else $XDG_RUNTIME_DIR when it is a folder of this user that nobody
    // else can enter. Empty (with the reason) when there is none.
    static QString socketFolder(QString *why = nullptr);

    // Asks for a sync path's state on the worker's thread, as the query comes
    // in, instead of by way of the manager's thread; an answer the question
    // gives at once goes out at once. Set and cleared by the manager (any
    // thread).
    using SyncQuestion = std::function<void(const QString &path)>;
    void setSyncQuestion(SyncQuestion question);
    // The same for a backed-up path; the question returns false for a path
    // it leaves to the manager (and so to the scanner).
    using BackupQuestion = std::function<bool(const QString &path)>;
    void setBackupQuestion(BackupQuestion question);

    bool isConnected() const { return m_connected.load(); }
    // Connection attempts so far (for tests).
    int attempts() const { return m_attempts.load(); }

    // The longest turn on the processor, in microseconds, that the answering
    // thread asks for.
    static constexpr int QuickTurnUs = 200;

signals:
    void connectedToShell();
    void pathRequest(QString path, bool sync);
    void command(QString verb, QString path);

public slots:
    void shell_command(QString path, QString verb);
    void shell_disconnected();
    void shell_pathRequest(shellext::request *request);

protected:
    void doWork() override;
    bool isFinished() override;
    void onThreadStart() override;
    void onThreadEnd() override;

private:
    bool ensureConnected();
    void dropShell();

    shellext::shell *m_shell = nullptr;
    QList<QPair<QString, shellext::net::PathState>> m_answers; // under workMutex()
    QList<shellext::net::RootList> m_rootLists;                 // under workMutex()
    SyncQuestion m_syncQuestion;                                // under workMutex()
    BackupQuestion m_backupQuestion;                            // under workMutex()
    qint64 m_lastAttempt = 0;
    bool m_attempted = false;
    bool m_folderWarned = false;
    std::atomic<bool> m_connected{false};
    std::atomic<int> m_attempts{0};
};
