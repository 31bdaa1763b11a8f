#include "allocatorlimits.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace allocatorlimits {

bool boundFreedMemory()
{
#if defined(__GLIBC__)
    // The transfers' own buffers (pieces of a quarter megabyte, the network
    // layer's read buffer of two) stay below the mapping threshold, so a
    // steady transfer reuses heap memory instead of mapping afresh.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, int(MapFromBytes)) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, int(KeepFreeBytes)) == 1;
    return mapped && trimmed;
#else
    return false;
#endif
}

} // namespace allocatorlimits
