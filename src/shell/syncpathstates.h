#pragma once

// How the file-manager link learns the state of a path in the sync folder.
// The sync engine's facade implements it; the shell manager asks it on its
// own thread.

#include "shellnet.h"

#include <QString>

#include <functional>

class SyncPathStates
{
public:
    // Called at most once, at once or later, on any thread.
    using Answer = std::function<void(shellext::net::PathState state)>;

    virtual ~SyncPathStates() = default;
    virtual void query_path_state(const QString &path, Answer answer) = 0;
};

// While no sync engine answers: every path has no state (sent as Working).
class NoSyncPathStates : public SyncPathStates
{
public:
    void query_path_state(const QString &, Answer answer) override { answer(shellext::net::NoState); }
};
