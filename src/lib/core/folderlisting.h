#pragma once

// The one reading of a folder that the engines compare with what they
// recorded (the sync's walk of the disk, the backup's scan). It tells a
// whole listing from one that could not be had, and a folder that is not
// there from one that cannot be looked at: only a whole listing may stand for
// what the folder holds, so that nothing the client merely cannot see is
// ever taken for deleted.

#include "fileio.h"
#include "pathpresence.h"

#include <QString>

#include <atomic>
#include <vector>

namespace FileSystem {

struct FolderListing
{
    // Present: the entries are all the folder holds. Absent: the folder (or
    // a folder above it) does not exist, or is no folder. Unknown: it could
    // not be read, or its reading broke off part-way (no access, an I/O
    // error, a link in its place, cancelled): what it holds is not known.
    Presence presence = Presence::Unknown;
    // Why the listing is not whole; no error when it is.
    Error error;
    // The folder's entries, sorted by name ("." and ".." left out, links
    // kept, as DirEntry describes them); empty unless the listing is whole.
    std::vector<yfs::DirEntry> entries;

    bool complete() const { return presence == Presence::Present; }
};

// Lists the folder through the file-system seam (Backend()), following no
// link. A set cancel flag ends it early as Unknown.
FolderListing ListFolder(const QString &folder, const std::atomic<bool> *cancel = nullptr);
// The same into *listing, whose list of entries keeps its room from the last
// use: a walk reading one folder after another allocates it once.
void ListFolder(const QString &folder, FolderListing *listing, const std::atomic<bool> *cancel = nullptr);

// An entry of a whole listing: Present with its details, Absent when it went
// away between the listing and the reading of its details, Unknown when its
// details could not be read (it is there, but not even its kind is known).
Presence EntryPresence(const yfs::DirEntry &entry);

} // namespace FileSystem
