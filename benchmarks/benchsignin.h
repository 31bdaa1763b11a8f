#pragma once

// What the upload benchmarks share: waiting on the event loop, and the
// sign-in library running with a stored token as after a sign-in.

#include "yauth.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTimer>

#include <functional>
#include <memory>

// Runs the event loop until done() holds (checked every pollMs) or the time is up.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs, int pollMs = 50)
{
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || t.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(pollMs);
    if (!done())
        loop.exec();
    return done();
}

inline bool signIn(const QString &accessToken)
{
    auto storage = std::make_shared<QHash<QString, QByteArray>>();
    const QJsonObject token{{"access_token", accessToken}, {"refresh_token", "r"}, {"id_token", "i"},
                            {"expires_in", 30LL * 86400}};
    storage->insert(QStringLiteral("yauth.token"), QJsonDocument(token).toJson(QJsonDocument::Compact));
    auto mutex = std::make_shared<QMutex>();
    auto m = yauth::start(yauth::startconfig{
        [storage, mutex](const QString &k) { QMutexLocker g(mutex.get()); return storage->value(k); },
        [storage, mutex](const QString &k, const QByteArray &v) { QMutexLocker g(mutex.get()); storage->insert(k, v); },
        [] { return std::make_shared<yauth::credentials>(yauth::credentials{"alice", QString()}); },
        yauth::yauthconfig()});
    bool loaded = false, ok = false;
    QObject::connect(m.get(), &yauth::manager::initial_token_loaded, [&](bool complete) {
        loaded = true;
        ok = complete;
    });
    yauth::initialize();
    return waitFor([&] { return loaded; }, 10000) && ok;
}
