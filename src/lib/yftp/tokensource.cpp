/*
 * Keeps the installed token source behind a mutex and passes its answers on to the asker's thread.
 * Installing an empty function removes the source.
 */
#include "tokensource.h"

#include <QMutex>
#include <QPointer>

namespace Yftp {

namespace {

QMutex g_sourceMutex;
TokenSource g_source;

TokenSource currentSource()
{
    QMutexLocker lock(&g_sourceMutex);
    return g_source;
}

} // namespace

void setTokenSource(TokenSource source)
{
    QMutexLocker lock(&g_sourceMutex);
    g_source = std::move(source);
}

bool hasTokenSource()
{
    QMutexLocker lock(&g_sourceMutex);
    return bool(g_source);
}

void requestAccessToken(QObject *context, TokenAnswer done)
{
    QPointer<QObject> guard(context);
    auto deliver = [guard, done](const QString &token, const Error &error) {
        QObject *target = guard.data();
        if (!target)
            return;
        // Queued on the asker's thread; dropped by Qt if the asker dies first.
        QMetaObject::invokeMethod(target, [done, token, error] { done(token, error); }, Qt::QueuedConnection);
    };
    // The source is called on a copy, after the mutex is released, so it may itself call
    // setTokenSource().
    const TokenSource source = currentSource();
    if (!source) {
        // This answer is queued too, so done never runs inside requestAccessToken().
        deliver(QString(), Error(Error::UnkownError, QStringLiteral("No access token source")));
        return;
    }
    source(deliver);
}

void authorize(QNetworkRequest &request, const QString &accessToken)
{
    request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
}

} // namespace Yftp
