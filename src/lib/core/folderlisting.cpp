/*
 * Reads one folder through Backend() and sorts its entries by name. The ListFolder that returns a
 * value wraps the one filling the caller's object, and EntryPresence judges a single entry of the
 * result. Presence leaves Unknown for Present only after the sort, so an early return never looks
 * like a whole listing.
 */
#include "folderlisting.h"

#include "filesystem.h"

#include <QVarLengthArray>

#include <algorithm>
#include <numeric>

namespace FileSystem {

FolderListing ListFolder(const QString &folder, const std::atomic<bool> *cancel)
{
    FolderListing listing;
    ListFolder(folder, &listing, cancel);
    return listing;
}

void ListFolder(const QString &folder, FolderListing *listing, const std::atomic<bool> *cancel)
{
    // A reused object still carries its last result, so both fields are reset before any return.
    listing->error = Error();
    listing->presence = Presence::Unknown;
    if (folder.isEmpty()) {
        listing->entries.clear();
        listing->error = Error(Error::InvalidRequest, QStringLiteral("list: no folder named"));
        return;
    }
    std::vector<yfs::DirEntry> &entries = listing->entries;
    const Error error = Backend()->listEntries(folder, &entries, cancel);
    if (error.isError()) {
        // What was read before a failure is no listing of the folder.
        entries.clear();
        listing->error = error;
        listing->presence = error.code() == Error::DoesNotExist ? Presence::Absent : Presence::Unknown;
        return;
    }
    // An entry is large to move: the order is found on indices, and then
    // each entry moved once along the cycles of that order.
    QVarLengthArray<int, 256> order(int(entries.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return entries[size_t(a)].name < entries[size_t(b)].name; });
    for (int start = 0; start < order.size(); ++start) {
        if (order[start] == start)
            continue;
        // Names c, a, b give the order 1, 2, 0: c is held, a moves to slot 0, b to slot 1, and c
        // lands in slot 2.
        yfs::DirEntry held = std::move(entries[size_t(start)]);
        int at = start;
        while (order[at] != start) {
            const int from = order[at];
            entries[size_t(at)] = std::move(entries[size_t(from)]);
            // Marks the slot as settled, so that the outer loop skips it later.
            order[at] = at;
            at = from;
        }
        entries[size_t(at)] = std::move(held);
        order[at] = at;
    }
    listing->presence = Presence::Present;
}

Presence EntryPresence(const yfs::DirEntry &entry)
{
    if (entry.stat.exists)
        return Presence::Present;
    return entry.statError.isError() ? Presence::Unknown : Presence::Absent;
}

} // namespace FileSystem
