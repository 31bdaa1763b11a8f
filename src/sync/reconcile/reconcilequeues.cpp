#include "reconcilequeues.h"

#include "reconcileenvironment.h"
#include "reconcileinputs.h"

namespace YSync {

bool ReconcileQueues::isEmpty() const
{
    return eventCount() == 0;
}

int ReconcileQueues::eventCount() const
{
    return localMoves.size() + remoteMoves.size() + remoteFolderAdds.size() + remoteDeletes.size()
           + localDeletes.size() + (uploads.isEmpty() ? 0 : 1) + conflicts.size() + (downloads.isEmpty() ? 0 : 1)
           + localFolderAdds.size();
}

bool ReconcileQueues::uploadContainsPath(const QString &localPath) const
{
    return m_uploadSet.contains(localPath);
}

bool ReconcileQueues::downloadContainsPath(const QString &) const
{
    return false;
}

bool ReconcileQueues::hasPendingDeleteUnder(const QString &) const
{
    return false;
}

int ReconcileQueues::reduceLocalDeletes()
{
    return 0;
}

ReconcileRules::ReconcileRules(ReconcileQueues &queues, ReconcileEnvironment &env, const ReconcileInputs &inputs)
    : m_queues(queues), m_env(env), m_inputs(inputs)
{
}

void ReconcileRules::addLocalFolder(const QString &) {}
void ReconcileRules::addLocalDelete(const QString &, bool) {}
void ReconcileRules::addLocalMove(const QString &, const QString &, bool) {}
void ReconcileRules::addRemoteFolder(const QString &) {}
void ReconcileRules::addRemoteDelete(const QString &, bool) {}
void ReconcileRules::addRemoteMove(const QString &, const QString &) {}
void ReconcileRules::addUpload(const QString &) {}
void ReconcileRules::resolveChangedFile(const QSet<QString> &, const QString &) {}
void ReconcileRules::addRemoteFile(const RemoteFingerprint &) {}
void ReconcileRules::addConflict(const QString &) {}
void ReconcileRules::resolveFileFolderConflict(const QString &) {}

} // namespace YSync
