#pragma once

#include "yftptypes.h"

#include <QMutex>
#include <QString>

#include <memory>

// What set-up learns of the account while the program runs: user name,
// e-mail, this device's name and the account record.
class clientstate
{
public:
    static std::shared_ptr<clientstate> instance();

    QString deviceName() const;
    // Stores the name in the settings, then keeps it.
    void setDeviceName(const QString &name);
    // The kept name, else the settings' user name.
    QString uname() const;
    // Stores the name in the settings, then keeps it.
    void setUname(const QString &name);
    QString email() const;
    void setEmail(const QString &email);
    Yftp::User user() const;
    void setUser(const Yftp::User &user);

private:
    mutable QMutex m_mutex;
    QString m_uname;
    QString m_email;
    QString m_devname;
    Yftp::User m_user;
};
