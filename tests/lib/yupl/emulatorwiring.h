#pragma once

// A test program's whole run against an in-process service emulator with the
// account "alice", the client wired to it as the start-up sequence does.

#include "emulator.h"
#include "signinfixture.h"

#include <QTemporaryDir>

#include <functional>

// Starts the emulator, wires the client to it, runs the tests and takes the
// client's libraries down again; `emulator` points at the emulator while the
// tests run. The tests' status, or 1 when the set-up failed.
inline int runWiredToEmulator(yemu::Emulator *&emulator, const std::function<int()> &runTests)
{
    QTemporaryDir dir;
    yemu::Options options;
    options.dataDir = dir.filePath(QStringLiteral("emulator"));
    options.https = false;
    options.accessTokenSecs = 30LL * 86400;
    yemu::Emulator running(options);
    QString why;
    if (!running.start(&why) || !running.addAccount(QStringLiteral("alice"), QStringLiteral("alice-password"))) {
        qWarning("emulator: %s", qPrintable(why));
        return 1;
    }
    emulator = &running;
    if (!wireClientToService(running.baseUrl(false), running.createAccessToken(QStringLiteral("alice")),
                             dir.filePath(QStringLiteral("db/reque_"))))
        return 1;
    const int status = runTests();
    yupl::shutdown();
    yauth::shutdown();
    Yftp::stub::shutdown();
    emulator = nullptr;
    return status;
}
