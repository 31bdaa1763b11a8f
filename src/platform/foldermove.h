#pragma once

#include <QString>

#include <functional>

namespace platform {

// How moveFolder carries a folder over.
enum class FolderMoveMode {
    // A rename when source and destination share a volume, else a copy of
    // the tree followed by the removal of the source.
    Auto,
    // Always the copy and removal (what a move to another volume does).
    CopyAndDelete,
};

// Moves the folder `source` into `destinationParent`, keeping its name. An
// entry of that name already in the destination is never replaced, and a
// destination inside the source is refused. A copy keeps files, folders and
// symbolic links (as links, never followed) with their modes and
// modification times; devices, sockets and pipes are left out. The source
// is removed only once the whole copy is complete, and then only what was
// copied: a file changed or added in the source while the copy ran stays
// there, with its folders. A failed copy removes what it made and leaves the
// source alone. False with errno set when the folder was not moved.
bool moveFolder(const QString &source, const QString &destinationParent,
                FolderMoveMode mode = FolderMoveMode::Auto);

// Called with each source file right after its copy is made (for tests
// that change a file while a folder is copied); empty for none.
void setFolderCopyHook(std::function<void(const QString &file)> hook);

} // namespace platform
