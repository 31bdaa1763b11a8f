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
    // An entry is large to move: the order is found on pointers, and each
    // entry then moved once into its place.
    std::vector<yfs::DirEntry *> order;
    order.reserve(listing.entries.size());
    for (yfs::DirEntry &e : listing.entries)
        order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const yfs::DirEntry *a, const yfs::DirEntry *b) { return a->name < b->name; });
    std::vector<yfs::DirEntry> sorted;
    sorted.reserve(order.size());
    for (yfs::DirEntry *e : order)
        sorted.push_back(std::move(*e));
    listing.entries = std::move(sorted);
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
