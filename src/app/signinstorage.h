#pragma once

#include "obfuscator.h"
#include "yauthcrypto.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

// The backing store of the sign-in library's stored values: each value lives
// twice, as a settings user value and as a mirror file named after its key in
// the application-data folder's "db" folder. The sign-in library calls it from
// its own thread; one mutex serialises the mirror files.
namespace signinstorage {

// Stores value under key in the settings and in the mirror file (created
// readable and writable by the user only).
void write(const QString &key, const QByteArray &value);

// The settings copy, unless set-up has completed and a mirror file that
// differs exists: then mismatching reads alternate between the settings copy
// (first) and the file.
QByteArray read(const QString &key);

// The account's user name from the settings; the token store's user-name provider.
QString userName();

// The storage the sign-in library is given: every value is encrypted and
// stored under a hashed entry name (yauth::obfuscator) in the backing store
// above. Safe to call from any thread.
class Store
{
public:
    Store();
    explicit Store(std::shared_ptr<yauth::yauth_crypto> crypto);

    QByteArray read(const QString &key);
    void write(const QString &key, const QByteArray &value);

    // The two storage callbacks, bound to this store (which must outlive them).
    std::function<QByteArray(const QString &)> reader();
    std::function<void(const QString &, const QByteArray &)> writer();

private:
    QMutex m_mutex;
    std::shared_ptr<yauth::yauth_crypto> m_crypto;
    yauth::obfuscator<yauth::yauth_crypto> m_obfuscator;
};

} // namespace signinstorage
