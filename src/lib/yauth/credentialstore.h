#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <memory>

namespace yauth {

class yauth_crypto;
template<class Crypto>
class obfuscator;

// Keeps each stored sign-in value twice: in the settings store ("yth/<name>")
// and in the file <application-data folder>/db/<name>. Reading reconciles the
// two copies; writing writes both. One lock and one mismatch counter per instance.
class credential_files
{
public:
    // log: whether writes are logged (on the application's logger "YW").
    explicit credential_files(const QString &folder, bool log = true);

    QByteArray read(const QString &name);
    void write(const QString &name, const QByteArray &bytes);

    QString folder() const { return m_folder; }
    QString path(const QString &name) const { return m_folder + QStringLiteral("/db/") + name; }

private:
    QString m_folder;
    bool m_log;
    QMutex m_lock;
    int m_mismatches = 0;
};

// The client's storage pair over the application-data folder; one shared
// lock and mismatch counter per folder.
QByteArray read_credential(const QString &folder, const QString &name);
void write_credential(const QString &folder, const QString &name, const QByteArray &bytes);

// The protected storage that unattended set-up hands to the sign-in library:
// an obfuscator over its own credential_files. No lock of its own.
class authstore
{
public:
    explicit authstore(const QString &folder);
    ~authstore();

    QByteArray get(const QString &key);
    void set(const QString &key, const QByteArray &bytes);

private:
    std::shared_ptr<credential_files> m_files;
    std::unique_ptr<yauth_crypto> m_crypto;
    std::shared_ptr<obfuscator<yauth_crypto>> m_store;
};

// Storage below the given application-data folder.
std::shared_ptr<authstore> make_authstore(const QString &folder);
// Storage below the application-data folder of unattended set-up (the roaming one).
std::shared_ptr<authstore> make_authstore();

} // namespace yauth
