#include "reconcile.h"

namespace YSync {

ReconcileQueues reconcile(const ReconcileInputs &, ReconcileEnvironment &)
{
    return ReconcileQueues();
}

} // namespace YSync
