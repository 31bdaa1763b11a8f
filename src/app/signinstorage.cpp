#include "signinstorage.h"

#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QMutex>

#include <log4cxx/logger.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace signinstorage {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("YW");
    return l;
}

QMutex g_mirrorMutex;
int g_mismatches = 0;

// Keys are entry names made by the sign-in library (hex digests); anything
// that could leave the "db" folder is refused.
bool isPlainName(const QString &key)
{
    return !key.isEmpty() && key != QLatin1String(".") && key != QLatin1String("..")
           && !key.contains(QLatin1Char('/')) && !key.contains(QLatin1Char('\\')) && !key.contains(QChar(0));
}

QString mirrorFolder()
{
    return YWSettings::instance()->appDir() + QStringLiteral("/db");
}

} // namespace

void write(const QString &key, const QByteArray &value)
{
    YWSettings::instance()->setUserValue(key, value);
    if (!isPlainName(key)) {
        LOG4CXX_WARN(logger(), QStringLiteral("unable to write to %1").arg(key).toStdString());
        return;
    }
    const QString folder = mirrorFolder();
    const QString path = folder + QLatin1Char('/') + key;

    QMutexLocker lock(&g_mirrorMutex);
    if (!QDir(folder).exists()) {
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG4CXX_WARN(logger(), QStringLiteral("unable to write to %1").arg(path).toStdString());
        return;
    }
    ::fchmod(fd, 0600); // an older file may have been made with wider rights
    QFile file;
    if (!file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        LOG4CXX_WARN(logger(), QStringLiteral("unable to write to %1").arg(path).toStdString());
        return;
    }
    const qint64 written = file.write(value);
    file.close();
    if (written == value.size())
        LOG4CXX_TRACE(logger(), QStringLiteral("wrote %1").arg(written).toStdString());
    else
        LOG4CXX_WARN(logger(), QStringLiteral("wrote %1 not %2").arg(written).arg(value.size()).toStdString());
}

QByteArray read(const QString &key)
{
    YWSettings *settings = YWSettings::instance();
    const QByteArray value = settings->userValue(key);
    if (!settings->isSetupCompleted() || !isPlainName(key))
        return value;
    const QString path = mirrorFolder() + QLatin1Char('/') + key;
    if (!QFile::exists(path))
        return value;

    QMutexLocker lock(&g_mirrorMutex);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        LOG4CXX_WARN(logger(), QStringLiteral("unable to read %1").arg(path).toStdString());
        return value;
    }
    const QByteArray mirrored = file.readAll();
    if (mirrored == value)
        return value;
    return (++g_mismatches % 2 == 0) ? mirrored : value;
}

QString userName()
{
    return YWSettings::instance()->uname();
}

Store::Store() : Store(std::make_shared<yauth::yauth_crypto>()) {}

Store::Store(std::shared_ptr<yauth::yauth_crypto> crypto)
    : m_crypto(std::move(crypto)),
      m_obfuscator(m_crypto.get(), &signinstorage::read, &signinstorage::write)
{
}

QByteArray Store::read(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    return m_obfuscator.get(key);
}

void Store::write(const QString &key, const QByteArray &value)
{
    QMutexLocker lock(&m_mutex);
    m_obfuscator.set(key, value);
}

std::function<QByteArray(const QString &)> Store::reader()
{
    return [this](const QString &key) { return read(key); };
}

std::function<void(const QString &, const QByteArray &)> Store::writer()
{
    return [this](const QString &key, const QByteArray &value) { write(key, value); };
}

} // namespace signinstorage
