#pragma once

#include "clock.h"

#include <QtGlobal>

// A shared item stamped with the time it was made (ms since 1970, UTC, on
// the process clock); the stamp never changes.
template<typename T>
struct timed_entry
{
    explicit timed_entry(T item) : stamp(yclock::nowMs()), item(std::move(item)) {}

    qint64 stamp;
    T item;
};
