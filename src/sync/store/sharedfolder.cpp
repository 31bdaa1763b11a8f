/*
 * Holds one share's paths, owner and members and converts them between a database row, a byte
 * stream and display text. fromRecord() and fromBytes() both fill a default-made object and set
 * its valid flag themselves, whatever the input held. toBytes() and fromBytes() form a pair that
 * must keep one field order. Equality and the hash serve SharedFolderSet, while operator!= answers
 * the separate question of whether a share's content changed.
 */
#include "sharedfolder.h"

#include <QDataStream>
#include <QHash>
#include <QSqlRecord>
#include <QVariant>

namespace YSync {

SharedFolder::SharedFolder(const QString &shareId, const QString &localPath, const QString &remotePath,
                           const QString &owner, const QStringList &members)
    : m_valid(true),
      m_shareId(shareId),
      m_remotePath(remotePath),
      m_localPath(localPath),
      m_owner(owner),
      m_members(members)
{
}

SharedFolder SharedFolder::fromRecord(const QSqlRecord &record)
{
    SharedFolder share;
    share.m_valid = true;
    share.m_remotePath = record.value(QStringLiteral("ywc_remotepath")).toString();
    share.m_localPath = record.value(QStringLiteral("ywc_localpath")).toString();
    share.m_owner = record.value(QStringLiteral("ywc_owner")).toString();
    share.m_shareId = record.value(QStringLiteral("ywc_shareid")).toString();
    // Text as membersText() writes it starts with a separator: ";a;b" splits into "", "a" and "b",
    // and dropping the empty part leaves the two members.
    share.m_members =
        record.value(QStringLiteral("ywc_members")).toString().split(QLatin1Char(';'), Qt::SkipEmptyParts);
    return share;
}

QByteArray SharedFolder::toBytes() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << m_shareId << m_remotePath << m_localPath << m_owner;
    // The cast fixes the count at four bytes in the stream, which is the width fromBytes() reads
    // back.
    out << quint32(m_members.size());
    for (const QString &member : m_members)
        out << member;
    return bytes;
}

SharedFolder SharedFolder::fromBytes(const QByteArray &bytes)
{
    SharedFolder share;
    share.m_valid = true;
    QDataStream in(bytes);
    in >> share.m_shareId >> share.m_remotePath >> share.m_localPath >> share.m_owner;
    quint32 count = 0;
    in >> count;
    // The count comes from the file: only what the bytes really hold is read.
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok && !in.atEnd(); ++i) {
        QString member;
        in >> member;
        // A string cut off midway is dropped, not kept half read: with a count of 3 but bytes for
        // two members, the list ends with two.
        if (in.status() != QDataStream::Ok)
            break;
        share.m_members.append(member);
    }
    return share;
}

QString SharedFolder::membersText() const
{
    QString text;
    for (const QString &member : m_members)
        text += QLatin1Char(';') + member;
    return text;
}

QString SharedFolder::toString() const
{
    // One arg() call with all five texts substitutes in a single pass, so a "%1" inside a path
    // stays as it is.
    return QStringLiteral("%1 - %2 - %3 - %4 - %5").arg(m_localPath, m_remotePath, m_owner, membersText(), m_shareId);
}

bool SharedFolder::operator==(const SharedFolder &other) const
{
    return m_localPath == other.m_localPath && m_remotePath == other.m_remotePath;
}

bool SharedFolder::operator!=(const SharedFolder &other) const
{
    // Not the negation of operator==: two shares with equal paths but members "a" and "b" are both
    // == and != to each other.
    return m_members != other.m_members || m_shareId != other.m_shareId || m_localPath != other.m_localPath
           || m_remotePath != other.m_remotePath;
}

void SharedFolder::updateFrom(const SharedFolder &other)
{
    m_shareId = other.m_shareId;
    m_remotePath = other.m_remotePath;
    m_localPath = other.m_localPath;
    m_members = other.m_members;
    m_valid = other.m_valid;
}

bool SharedFolder::setPaths(const QString &localPath, const QString &remotePath)
{
    m_localPath = localPath;
    m_remotePath = remotePath;
    return true;
}

bool SharedFolder::addMember(const QString &name)
{
    if (m_members.contains(name))
        return false;
    m_members.append(name);
    return true;
}

bool SharedFolder::removeMember(const QString &name)
{
    return m_members.removeAll(name) > 0;
}

bool SharedFolder::hasMember(const QString &name) const
{
    return m_members.contains(name);
}

QString SharedFolder::name() const
{
    // Without a "/" lastIndexOf() gives -1, so mid(0) returns the whole path; a path ending in "/"
    // gives an empty name.
    return m_localPath.mid(m_localPath.lastIndexOf(QLatin1Char('/')) + 1);
}

QPair<QString, QString> SharedFolder::pathAndName() const
{
    return qMakePair(m_localPath, name());
}

uint qHash(const SharedFolder &share, uint seed)
{
    return ::qHash(share.remotePath(), seed);
}

namespace {
const int kSharedFolderMetaType = qRegisterMetaType<SharedFolder>("YSync::SharedFolder");
const int kSharedFolderSetMetaType = qRegisterMetaType<SharedFolderSet>("SharedFolderSet");
} // namespace

} // namespace YSync
