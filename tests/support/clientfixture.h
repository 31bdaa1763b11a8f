#pragma once

// What the tests that run the real client as a child share: the private tree
// the client lives in, its settings pointing at an emulator, the unattended
// set-up, and the comparison of the user's files with what the service holds.

#include <QByteArray>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace yemu {
class Emulator;
class Store;
}

class QProcess;

namespace testsupport {

// Bytes that do not compress or repeat, the same for the same seed.
QByteArray noise(int size, quint32 seed);
QByteArray md5Hex(const QByteArray &bytes);

// An emulator keeping its data in dataDir, started (HTTPS beside HTTP unless
// https is false), with the account "alice" (password "alice-password",
// address alice@example.org); null, with the reason in why, when it did not start.
std::unique_ptr<yemu::Emulator> startEmulator(const QString &dataDir, QString *why, bool https = true);

// The MD5 of what the emulator holds at a service path ("/alice/Yelvo/Sync/a.txt"); empty when nothing.
QString serviceMd5(yemu::Emulator &emulator, const QString &path);

// What a client in the tree wrote: the files its output went to, then its log files.
QByteArray clientLog(const QString &root, const QStringList &outputs);

// The folders of a private tree below root (home, config/Yelvo, data, cache,
// tmp, runtime; see isolatedEnvironment) and the client's settings file in
// it, holding the `key=value` pairs of an emulator's settings line.
bool makeClientTree(const QString &root, const QString &settingsLine, QString *why);
QString clientSettingsFile(const QString &root);
// The client's application-data folder in the tree.
QString clientAppData(const QString &root);

// Starts the emulator program (`yelvo-emulator`) on dataDir with one seeded
// account and a one-time token and waits until it is ready; its settings
// line and the token come back. An empty text on success, else why not.
QString startEmulatorProgram(QProcess &process, const QString &program, const QString &dataDir,
                             const QString &user, const QString &password, QString *settings, QString *token);

// Runs `program --autosetup -` in the tree's environment for the account,
// device and default folders given, with the configuration on standard
// input; an empty text when it ended with status 0, else what went wrong.
QString runAutoSetup(const QString &program, const QString &root, const QString &user, const QString &token,
                     const QString &device, const QStringList &folders);

// The expected files (path below `deviceRoot` -> MD5) that the store does not
// hold with those contents, and the files it holds that were never expected.
QStringList serviceDifferences(yemu::Store &store, const QString &deviceRoot,
                               const QMap<QString, QByteArray> &expected);

// Every SQLite file below folder (found by its header, whatever its name)
// that fails "PRAGMA integrity_check", with SQLite's answer; `checked`
// counts the files looked at.
QStringList sqliteIntegrityFailures(const QString &folder, int *checked = nullptr);

} // namespace testsupport
