#pragma once

// Whether a local or remote change touches blocked operations, and what
// follows from it: deletes drop the blocks they make pointless, a local folder
// move takes its blocked uploads along. Works on the block index, on its thread.

#include <QString>

namespace YSync {

class BlockMatcher
{
public:
    enum Code { Blocked = 0, MovesBlocks = 1, Proceed = 2 };

    // Kinds of a local change.
    enum LocalKind { LocalDeleted = 0, LocalFileChanged = 1, LocalFolderMoved = 2, LocalFileMoved = 3, LocalOther = 4 };
    // Kinds of a remote change.
    enum RemoteKind {
        RemoteDeleted = 0,
        RemoteFileUploaded = 4,
        RemoteFolderMoved = 5,
        RemoteFileMoved = 6,
        RemoteOther = 7
    };

    struct Result
    {
        int code = Proceed;
        // The change is blocked.
        bool isEmpty() const { return code == Blocked; }
    };

    // For a move, path is the old path.
    static Result deleteLocal(int kind, const QString &path);
    static Result moveLocal(int kind, const QString &oldPath, const QString &newPath);
    static Result deleteRemote(int kind, const QString &path);
    static Result moveRemote(int kind, const QString &oldPath, const QString &newPath);
};

} // namespace YSync
