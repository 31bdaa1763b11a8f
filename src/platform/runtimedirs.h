#pragma once

#include <QString>

namespace platform {

// Makes sure that `path` is a folder that belongs to the current user and
// that nobody else can enter (mode 0700). A missing folder is created; a
// folder of ours with a looser mode is tightened. A symbolic link, a folder
// of another user or anything that is not a folder is refused. On failure
// `error` (when given) says why.
bool ensure_private_dir(const QString &path, QString *error = nullptr);

// The per-user private runtime folder for sockets, locks and markers:
// "$XDG_RUNTIME_DIR/yelvo" when XDG_RUNTIME_DIR is usable (absolute, a
// folder of ours with mode 0700), else "<temp>/yelvo-runtime-<uid>".
// Created on demand with mode 0700; empty when no private folder can be had.
QString private_runtime_dir();

// The per-user private temporary folder "<temp>/yelvo-<uid>" (mode 0700),
// for files that must not be shared with other users of the machine.
// Empty when it cannot be had.
QString private_temp_dir();

} // namespace platform
