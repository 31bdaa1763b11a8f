#pragma once

// Small helpers for tests that build files in a temporary tree.

#include "fileio.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <functional>

namespace testsupport {

// Writes the whole of data to path (created or truncated); true when all of it went.
bool writeFile(const QString &path, const QByteArray &data);
// The whole content of path, or an empty array when it cannot be read.
QByteArray readFile(const QString &path);

// A rule of the fault-injecting file system that fires once, when a reader of
// a file whose path holds name ("" for any) reaches afterBytes: the action
// runs on the reader's thread before it reads on.
yfs::FaultyFileSystem::Rule onceWhenRead(const QString &name, qint64 afterBytes,
                                         std::function<void(const QString &path)> action);
// Appends data to the file at path (a file growing under its reader).
void appendTo(const QString &path, const QByteArray &data);

// The environment of a child program that keeps to a private tree: HOME is
// root + "/home", the XDG folders and TMPDIR are folders of root, and the
// offscreen platform is used.
QProcessEnvironment isolatedEnvironment(const QString &root);

// Stops the process pid (SIGSTOP) and returns once every thread of it shows
// stopped, or false after timeoutMs. kill() alone returns before that: the
// thread that takes the signal stops the others only when it comes back from
// the kernel, and a thread busy there meanwhile (a disk write) still runs.
bool stopAndWait(qint64 pid, int timeoutMs = 5000);

// Run as root, a test passes every file's rights by. Called first in main(),
// before any thread starts, this drops the capabilities that do so from the
// process (the threads started later inherit it), so that a folder closed
// with chmod is closed to the engine under test as to a user's client.
// Programs it starts have them again.
void obeyFileRights();
// Whether a folder without rights is closed to this process.
bool fileRightsApply();

} // namespace testsupport
