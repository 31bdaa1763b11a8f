/*
 * Stands in for the real token source, with a mutex guarding the state shared between askers and
 * the test.
 */
#pragma once

#include "tokensource.h"

#include <QMutex>

#include <vector>

// A token source for tests: answers at once with a fixed token or error, or
// holds the asks until release().
class FakeTokenSource
{
public:
    void install()
    {
        // The installed source keeps a pointer to this object, which must outlive its use.
        Yftp::setTokenSource([this](Yftp::TokenAnswer answer) { ask(std::move(answer)); });
    }

    void ask(Yftp::TokenAnswer answer)
    {
        QMutexLocker lock(&mutex);
        ++asks;
        if (hold) {
            held.push_back(std::move(answer));
            return;
        }
        const QString t = token;
        const Error e = error;
        // Unlocked first, because the callback may ask again and QMutex is not recursive.
        lock.unlock();
        answer(t, e);
    }

    void release()
    {
        QMutexLocker lock(&mutex);
        // Taken out under the lock, so asks arriving meanwhile join a fresh list.
        auto answers = std::move(held);
        held.clear();
        const QString t = token;
        const Error e = error;
        lock.unlock();
        for (auto &answer : answers)
            answer(t, e);
    }

    int askCount()
    {
        QMutexLocker lock(&mutex);
        return asks;
    }

    QMutex mutex;
    QString token = QStringLiteral("access-1");
    Error error;
    bool hold = false;
    int asks = 0;
    std::vector<Yftp::TokenAnswer> held;
};
