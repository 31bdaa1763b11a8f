#pragma once

#include "scanmessages.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>

// Which files have an upload or a server delete in flight, which folders hold
// such files or active subfolders, and which folders have their own server
// delete in flight. A later action for a busy item (a delete found by the
// next comparison) waits here until the item and everything below it went
// quiet, and is then handed out as a ready action. Every folder that gets an
// active file also gets the action Persisted, which becomes ready when the
// whole folder is quiet.
//
// Ids are scan database row ids; a mount point's root folder has parent -1.
// Actions are the scanner's action numbers (Removed 2, Persisted 6 here).
// Used on the scanner's thread only; no locks.
class ScanStateTracker
{
public:
    static constexpr int RemovedAction = ScanManagerMessage::Removed;
    static constexpr int PersistedAction = ScanManagerMessage::Persisted;

    // Records the folder's parent; false when the folder is known already.
    bool registerFolder(int folder, int parent);
    // A file of the folder has an action in flight; false when it has already.
    bool fileAdded(int file, int folder);
    // fileAdded for each of the folder's files, the folder's own part once.
    void filesAdded(const QVector<int> &files, int folder);
    // The folder's own server delete is in flight; false for an unknown folder.
    bool folderAdded(int folder);
    // Marks the folder's ancestors active, each with Persisted queued.
    void activateFolder(int folder);
    // Keeps an action for an active file / folder until it is quiet.
    bool queueFileAction(int file, int action);
    bool queueFolderAction(int folder, int action);
    // The file's action ended; its queued action becomes ready.
    bool fileActionDone(int file);
    // The folder's own server delete ended.
    bool folderCleared(int folder);
    void folderDone(int folder);
    void folderReady(int folder);

    bool isFolderActive(int folder) const;
    bool isFileActive(int file) const;
    // Every active folder; `changes` grows with every call that may have
    // made one active or quiet.
    QSet<int> activeFolders() const;
    quint64 changes() const { return m_changes; }

    bool hasReadyFileActions() const { return !m_readyFileActions.isEmpty(); }
    bool hasReadyFolderActions() const { return !m_readyFolderActions.isEmpty(); }
    QHash<int, int> takeReadyFileActions();
    QHash<int, int> takeReadyFolderActions();

    // Forgets every folder (no mount point is loaded any more). The per-file
    // tables stay, so that completions arriving late still drain them.
    void reset();
    // The active folders, files and deletes; "all is quiet" when none.
    QString dump() const;

private:
    int parentOf(int folder);

    QHash<int, int> m_parents;
    QHash<int, int> m_activeFiles;
    QHash<int, QSet<int>> m_filesByFolder;
    QSet<int> m_busyFolders;
    QHash<int, QSet<int>> m_activeChildren;
    QHash<int, int> m_queuedFileActions;
    QHash<int, int> m_queuedFolderActions;
    QHash<int, int> m_readyFileActions;
    QHash<int, int> m_readyFolderActions;
    quint64 m_changes = 0;
};
