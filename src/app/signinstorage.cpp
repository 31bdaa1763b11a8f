#include "signinstorage.h"

#include "credentialkeys.h"
#include "credentialstore.h"
#include "ywsettings.h"

namespace signinstorage {

void write(const QString &key, const QByteArray &value)
{
    yauth::write_credential(YWSettings::instance()->appDir(), key, value);
}

QByteArray read(const QString &key)
{
    return yauth::read_credential(YWSettings::instance()->appDir(), key);
}

QString userName()
{
    return YWSettings::instance()->uname();
}

Store::Store()
    : Store(std::make_shared<yauth::yauth_crypto>(std::make_shared<yauth::crypton>(configuredKeySource())))
{
}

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
