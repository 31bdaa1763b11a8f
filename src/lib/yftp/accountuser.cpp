/*
 * Keeps the function that names the signed-in user and builds encoded service paths under that
 * name. encodeUserPath asks signedInUserName for the user, encodes it as one segment and lets
 * encodeServicePath add the rest. The first refused segment ends the work with an empty result.
 */
#include "accountuser.h"

#include "requesturl.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace Yftp {

namespace {

QMutex g_lock;
std::function<QString()> &source()
{
    static std::function<QString()> s;
    return s;
}

} // namespace

void setUserNameSource(std::function<QString()> s)
{
    QMutexLocker lock(&g_lock);
    source() = std::move(s);
}

QString signedInUserName()
{
    std::function<QString()> s;
    {
        QMutexLocker lock(&g_lock);
        // Copied so that the source runs without the lock held; it can then call setUserNameSource
        // without a deadlock.
        s = source();
    }
    return s ? s() : QString();
}

QByteArray encodeServicePath(const QString &path, Error *error)
{
    QByteArray out;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        // For "/a//b/" the parts are "", "a", "", "b" and "", which gives "/a/b".
        if (part.isEmpty())
            continue;
        Error refused;
        const QByteArray segment = encodePathSegment(part, &refused);
        if (segment.isEmpty()) {
            if (error)
                *error = refused;
            return QByteArray();
        }
        out += '/' + segment;
    }
    if (out.isEmpty() && error)
        *error = Error(Error::InvalidRequest, QStringLiteral("Empty service path"));
    return out;
}

QByteArray encodeUserPath(const QString &remotePath, Error *error)
{
    const QString user = signedInUserName();
    if (user.isEmpty()) {
        if (error)
            *error = Error(Error::AuthenticationError, QStringLiteral("No signed-in user"));
        return QByteArray();
    }
    Error refused;
    const QByteArray userSegment = encodePathSegment(user, &refused);
    if (userSegment.isEmpty()) {
        if (error)
            *error = refused;
        return QByteArray();
    }
    QByteArray rest;
    // encodeServicePath refuses a path without segments, so the root is left out here: for the
    // user "user1" it gives just "/user1".
    if (!remotePath.isEmpty() && remotePath != QLatin1String("/")) {
        rest = encodeServicePath(remotePath, &refused);
        if (rest.isEmpty()) {
            if (error)
                *error = refused;
            return QByteArray();
        }
    }
    return '/' + userSegment + rest;
}

} // namespace Yftp
