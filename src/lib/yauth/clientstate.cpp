/*
 * Holds account facts in memory for the whole process behind one mutex. The two names are also
 * written to the settings, before the lock is taken, while e-mail and account record stay in
 * memory only.
 */
#include "clientstate.h"

#include "ywsettings.h"

std::shared_ptr<clientstate> clientstate::instance()
{
    static const std::shared_ptr<clientstate> state = std::make_shared<clientstate>();
    return state;
}

QString clientstate::deviceName() const
{
    QMutexLocker lock(&m_mutex);
    return m_devname;
}

void clientstate::setDeviceName(const QString &name)
{
    YWSettings::instance()->setDevName(name);
    QMutexLocker lock(&m_mutex);
    m_devname = name;
}

QString clientstate::uname() const
{
    {
        // The inner scope frees the mutex before the settings are asked. An empty kept name counts
        // as not set.
        QMutexLocker lock(&m_mutex);
        if (!m_uname.isEmpty())
            return m_uname;
    }
    return YWSettings::instance()->uname();
}

void clientstate::setUname(const QString &name)
{
    YWSettings::instance()->setUname(name);
    QMutexLocker lock(&m_mutex);
    m_uname = name;
}

QString clientstate::email() const
{
    QMutexLocker lock(&m_mutex);
    return m_email;
}

void clientstate::setEmail(const QString &email)
{
    QMutexLocker lock(&m_mutex);
    m_email = email;
}

Yftp::User clientstate::user() const
{
    QMutexLocker lock(&m_mutex);
    return m_user;
}

void clientstate::setUser(const Yftp::User &user)
{
    QMutexLocker lock(&m_mutex);
    m_user = user;
}
