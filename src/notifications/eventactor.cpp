/*
 * Stores who caused a change and builds its label by trying the fullest form first.
 */
#include "eventactor.h"

EventActor::EventActor(const QString &actor, const QString &device, QString sharePath, QString shareName)
    : m_sharePath(std::move(sharePath)), m_shareName(std::move(shareName)), m_actor(actor), m_device(device)
{
}

QString EventActor::displayName() const
{
    // The share appears only when actor and device are both known; without a device the label
    // falls to "Unknown computer".
    if (!m_actor.isEmpty() && !m_device.isEmpty() && !m_sharePath.isEmpty())
        return QStringLiteral("%1 @ %2 @ %3")
            .arg(m_actor, m_device, QStringLiteral("%1 \\ %2").arg(m_sharePath, m_shareName));
    if (m_actor.isEmpty())
        return QString();
    if (!m_device.isEmpty())
        return QStringLiteral("%1 @ %2").arg(m_actor, m_device);
    return QStringLiteral("%1 @ Unknown computer").arg(m_actor);
}
