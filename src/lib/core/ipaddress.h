#pragma once

#include <QMetaType>
#include <QString>

namespace Network {

// An IPv4 address held as dotted text. The invalid address holds an empty
// text; the local address holds "127.0.0.1".
class IPAddress
{
public:
    IPAddress() = default;
    explicit IPAddress(const QString &text) : m_text(text) {}

    static IPAddress invalid() { return IPAddress(); }
    static IPAddress local() { return IPAddress(QStringLiteral("127.0.0.1")); }

    bool isValid() const { return !m_text.isEmpty(); }
    QString toString() const { return m_text; }
    operator QString() const { return m_text; }

    bool operator==(const IPAddress &other) const { return m_text == other.m_text; }
    bool operator!=(const IPAddress &other) const { return m_text != other.m_text; }

private:
    QString m_text;
};

} // namespace Network

Q_DECLARE_METATYPE(Network::IPAddress)
