#include "folderlisting.h"

#include "filesystem.h"

#include <algorithm>

namespace FileSystem {

FolderListing ListFolder(const QString &folder, const std::atomic<bool> *cancel)
{
    FolderListing listing;
    if (folder.isEmpty()) {
        listing.error = Error(Error::InvalidRequest, QStringLiteral("list: no folder named"));
        return listing;
    }
    const Error error = Backend()->listEntries(folder, &listing.entries, cancel);
    if (error.isError()) {
        // What was read before a failure is no listing of the folder.
        listing.entries.clear();
        listing.error = error;
        listing.presence = error.code() == Error::DoesNotExist ? Presence::Absent : Presence::Unknown;
        return listing;
    }
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const yfs::DirEntry &a, const yfs::DirEntry &b) { return a.name < b.name; });
    listing.presence = Presence::Present;
    return listing;
}

Presence EntryPresence(const yfs::DirEntry &entry)
{
    if (entry.stat.exists)
        return Presence::Present;
    return entry.statError.isError() ? Presence::Unknown : Presence::Absent;
}

} // namespace FileSystem
