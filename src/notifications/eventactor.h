#pragma once

#include <QString>

// Who caused a change on the service and from where: the actor the service
// names, the device it acted from and, for a change inside a shared folder,
// that folder.
class EventActor
{
public:
    EventActor() = default;
    EventActor(const QString &actor, const QString &device, QString sharePath, QString shareName);

    void setActor(const QString &actor) { m_actor = actor; }
    void setDevice(const QString &device) { m_device = device; }
    void setShare(const QString &path, const QString &name)
    {
        m_sharePath = path;
        m_shareName = name;
    }

    QString sharePath() const { return m_sharePath; }
    QString shareName() const { return m_shareName; }
    QString actor() const { return m_actor; }
    QString device() const { return m_device; }

    // "actor @ device @ share path \ share name", shorter forms when parts are
    // missing, empty without an actor.
    QString displayName() const;

private:
    QString m_sharePath;
    QString m_shareName;
    QString m_actor;
    QString m_device;
};
