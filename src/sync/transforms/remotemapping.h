#pragma once

// The local form of a transform made for a path on the service.

#include "error.h"
#include "syncdata.h"
#include "transform.h"

namespace transforms {

// A local transform for a remote one: its source and target mapped through
// the sync's path mapping (YSync::syncdata::mapRemotePath), fixes made anew.
// A path the mapping refuses refuses the whole transform and leaves *local null.
Error map_remote(const YSync::syncdata &sync, const transform_ptr &remote, transform_ptr *local);

} // namespace transforms
