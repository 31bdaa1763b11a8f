#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <functional>

namespace yauth {

// A key-value front end over two storage callbacks. Each entry is named by
// the lower-case hex SHA-1 of its key and holds only the encrypted value.
// Not thread-safe: callers serialise their calls.
template<class Crypto>
class obfuscator
{
public:
    using ReadFunc = std::function<QByteArray(const QString &name)>;
    using WriteFunc = std::function<void(const QString &name, const QByteArray &bytes)>;

    obfuscator(Crypto *crypto, ReadFunc read, WriteFunc write)
        : m_crypto(crypto), m_hash(QCryptographicHash::Sha1), m_read(std::move(read)), m_write(std::move(write))
    {
    }

    QByteArray get(const QString &key)
    {
        return m_crypto->decryptBlocks(m_read(entryName(key)));
    }

    void set(const QString &key, const QByteArray &value)
    {
        m_write(entryName(key), m_crypto->encryptBlocks(value));
    }

    // The names the application's credential store uses for get and set.
    QByteArray read(const QString &key) { return get(key); }
    void write(const QString &key, const QByteArray &value) { set(key, value); }

    QString entryName(const QString &key)
    {
        m_hash.reset();
        m_hash.addData(key.toUtf8());
        return QString::fromLatin1(m_hash.result().toHex());
    }

private:
    Crypto *m_crypto;
    QCryptographicHash m_hash;
    ReadFunc m_read;
    WriteFunc m_write;
};

} // namespace yauth
