#pragma once

// The id of a change on the service: a time-based UUID. Of two ids the newer
// is the one with the greater millisecond time stamp (uuid_time_ms).

#include "utils.h"

#include <QUuid>

using YUuid = QUuid;

// True when `candidate` is not null and newer than `current` (a null
// `current` counts as older than every time-based id).
inline bool uuid_is_newer(const YUuid &candidate, const YUuid &current)
{
    return !candidate.isNull() && uuid_time_ms(candidate) > uuid_time_ms(current);
}
