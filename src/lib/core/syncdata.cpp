#include "syncdata.h"

#include "filesystem.h"
#include "logging.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStringList>

namespace YSync {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SYNC");
    return l;
}

QString collapseSlashes(QString path)
{
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    return path;
}

// The root without trailing "/" ("/" itself stays).
QString trimmedRoot(const QString &root)
{
    QString r = root;
    while (r.size() > 1 && r.endsWith(QLatin1Char('/')))
        r.chop(1);
    return r;
}

// Every "/"-separated section of the text is a name: none is empty, "." or
// "..". With names, no NUL or backslash appears in it either.
bool namesOnly(QStringView text, bool names)
{
    const QChar *p = text.data();
    const int size = int(text.size());
    int start = 0;
    for (int i = 0; i <= size; ++i) {
        const ushort c = i < size ? p[i].unicode() : ushort('/');
        if (names && (c == 0 || c == '\\'))
            return false;
        if (c != '/')
            continue;
        const int length = i - start;
        if (length == 0 || (length == 1 && p[start] == QLatin1Char('.'))
            || (length == 2 && p[start] == QLatin1Char('.') && p[start + 1] == QLatin1Char('.')))
            return false;
        start = i + 1;
    }
    return true;
}

Error refused(const QString &remotePath, const QString &why)
{
    return Error(Error::InvalidRequest, QStringLiteral("Refused remote path %1: %2").arg(remotePath, why));
}

} // namespace

syncdata::syncdata(QString remote_, QString local_, QString username_, QString appdata_, QString databasepath_)
    : remote(std::move(remote_)),
      local(std::move(local_)),
      username(std::move(username_)),
      appdata(std::move(appdata_)),
      databasepath(std::move(databasepath_))
{
}

QString syncdata::stateFilePathOf(const QString &folder)
{
    // A sync location that is empty or relative names no sync folder: a path
    // built from it would land at the root or in the working folder.
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return QString();
    return QDir::cleanPath(folder) + QStringLiteral("/.yelvocloudsyncstate");
}

std::pair<std::shared_ptr<syncdata>, bool> syncdata::load(const QString &path)
{
    if (path.isEmpty() || !FileSystem::Exists(path))
        return {nullptr, false};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {nullptr, false};
    // A sync-state file is a few hundred bytes; anything far larger is not one.
    if (file.size() > MaxStateFileBytes)
        return {nullptr, false};
    const QByteArray bytes = file.read(MaxStateFileBytes + 1);
    file.close();
    auto data = fromJson(bytes);
    if (!data || data->username.isEmpty() || data->remote.isEmpty() || data->local.isEmpty())
        return {nullptr, false};
    return {data, true};
}

std::shared_ptr<syncdata> syncdata::fromJson(const QByteArray &bytes)
{
    if (bytes.size() > MaxStateFileBytes)
        return nullptr;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return nullptr;
    const QJsonObject o = doc.object();
    QString texts[5];
    const char *keys[5] = {"remote", "local", "username", "appdata", "databasepath"};
    for (int i = 0; i < 5; ++i) {
        const QJsonValue v = o.value(QLatin1String(keys[i]));
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isString())
            return nullptr;
        texts[i] = v.toString();
    }
    return std::make_shared<syncdata>(texts[0], texts[1], texts[2], texts[3], texts[4]);
}

QJsonObject syncdata::toJson() const
{
    return QJsonObject{{QStringLiteral("appdata"), appdata},
                       {QStringLiteral("databasepath"), databasepath},
                       {QStringLiteral("local"), local},
                       {QStringLiteral("remote"), remote},
                       {QStringLiteral("username"), username}};
}

QByteArray syncdata::toJsonBytes() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Indented);
}

bool syncdata::save(const QString &path) const
{
    // Written beside the old file and renamed over it: a failed write leaves
    // the previous settings in place instead of half a file.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        YLOG_WARN(logger(), "Unable to create/truncate %1", path);
        return false;
    }
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = toJsonBytes();
    const qint64 written = out.write(bytes);
    if (written != bytes.size()) {
        YLOG_WARN(logger(), "Unable to write. %1 != %2", bytes.size(), written);
        out.cancelWriting();
        return false;
    }
    if (!out.commit()) {
        YLOG_WARN(logger(), "Unable to create/truncate %1", path);
        return false;
    }
    if (FileSystem::SetHidden(path))
        YLOG_TRACE(logger(), "set local syncdata state to hidden");
    else
        YLOG_TRACE(logger(), "unable to set hidden");
    return true;
}

QString syncdata::toLocalPath(const QString &remotePath) const
{
    return collapseSlashes(local + remotePath.mid(remote.size()));
}

QString syncdata::toRemotePath(const QString &localPath) const
{
    return collapseSlashes(remote + localPath.mid(local.size()));
}

Error syncdata::mapRemotePath(const QString &remotePath, QString *localPath) const
{
    localPath->clear();
    const QString remoteRoot = trimmedRoot(remote);
    const QString localRoot = trimmedRoot(local);
    if (!remoteRoot.startsWith(QLatin1Char('/')) || localRoot.isEmpty() || QDir::isRelativePath(localRoot))
        return Error(Error::InvalidState, QStringLiteral("The sync has no remote or local root"));
    if (remotePath.contains(QChar(0)))
        return refused(remotePath, QStringLiteral("it holds a NUL character"));
    if (remotePath.contains(QLatin1Char('\\')))
        return refused(remotePath, QStringLiteral("it holds a backslash"));
    if (remotePath == remoteRoot) {
        *localPath = localRoot;
        return Error();
    }
    const QString prefix = remoteRoot == QLatin1String("/") ? remoteRoot : remoteRoot + QLatin1Char('/');
    if (!remotePath.startsWith(prefix))
        return refused(remotePath, QStringLiteral("it is not in the sync root %1").arg(remoteRoot));
    const QStringView rest = QStringView(remotePath).mid(prefix.size());
    if (!namesOnly(rest, true))
        return refused(remotePath, QStringLiteral("it has an empty, \".\" or \"..\" section"));
    // Made at its exact size: a full check keeps one for every file.
    const QString base = localRoot == QLatin1String("/") ? QString() : localRoot;
    QString mapped;
    mapped.reserve(base.size() + 1 + rest.size());
    mapped += base;
    mapped += QLatin1Char('/');
    mapped += rest;
    // Below a clean absolute root, names alone give a clean path inside it:
    // the common case needs no further look.
    if (localRoot == QLatin1String("/") || (localRoot.startsWith(QLatin1Char('/')) && namesOnly(QStringView(localRoot).mid(1), false))) {
        *localPath = mapped;
        return Error();
    }
    // The rest is names only, so this holds; checked all the same, as the
    // last word before a path is written to.
    if (QDir::cleanPath(mapped) != mapped || !mapped.startsWith(localRoot)
        || !(localRoot == QLatin1String("/") || FileSystem::IsSubPath(localRoot, mapped)))
        return refused(remotePath, QStringLiteral("it leads outside the sync folder %1").arg(localRoot));
    *localPath = mapped;
    return Error();
}

} // namespace YSync
