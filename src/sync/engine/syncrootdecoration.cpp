#include "syncrootdecoration.h"

namespace YSync {

void decorateSyncRoot(const QString &)
{
}

} // namespace YSync
