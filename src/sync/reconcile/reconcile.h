#pragma once

// The full reconciliation's comparison: folders first, then files, disk
// against database on the local side and listing against database on the
// remote side; every difference goes to a queueing rule. Its only writes
// outside the queues are through the environment (new local folders get
// their rows; a few rules fix rows or move a folder aside).

#include "fingerprints.h"
#include "reconcileenvironment.h"
#include "reconcileinputs.h"
#include "reconcilequeues.h"

namespace YSync {

ReconcileQueues reconcile(const ReconcileInputs &inputs, ReconcileEnvironment &env);

} // namespace YSync
