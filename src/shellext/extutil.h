#pragma once

// Small helpers of the file-manager extension: the host rule, the
// environment, paths.

#include <QString>
#include <QStringList>

namespace shellext {

// The executable of this process, resolved from /proc/self/exe; empty when
// it cannot be read.
QString host_executable_path();

// The file managers the extension works in, as wildcard patterns over the
// whole path of the executable: "*" stands for any run of characters, every
// other character for itself (case counts: two names that differ in case
// are two programs).
QStringList allowed_host_patterns();
bool host_matches(const QString &executable, const QStringList &patterns);

// True when this process is an allowed file manager; worked out once.
// Nothing of the extension starts in any other process.
bool is_allowed_host();

// The value of an environment variable, empty when unset.
QString env_value(const char *name);
// The same as a path: cleaned, without a trailing "/"; empty unless absolute.
QString env_path(const char *name);

bool is_directory(const QString &path);

// True when path equals root or lies below it. Both are compared exactly as
// written (as the client compares its own folders): no case folding. A root
// holding "*" never matches, nor does an empty one.
bool path_is_under(const QString &root, const QString &path);

// The last section of a path.
QString file_name_of(const QString &path);

} // namespace shellext
