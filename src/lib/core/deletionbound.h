#pragma once

#include <QtGlobal>

// The most entries one round may delete on the service without the user's
// confirmation: a round that would delete more than this is held back, since
// a missing disk, an emptied folder or a fault of ours looks just like a mass
// deletion by the user.
namespace DeletionBound {

constexpr qint64 kMostEntries = 1000;

// The bound for a round over `known` entries: 1 000 or half of them,
// whichever is smaller.
constexpr qint64 limitFor(qint64 known)
{
    return known / 2 < kMostEntries ? known / 2 : kMostEntries;
}

// True when deleting `deletions` of `known` entries needs a confirmation.
constexpr bool exceeded(qint64 deletions, qint64 known)
{
    return deletions > limitFor(known);
}

} // namespace DeletionBound
