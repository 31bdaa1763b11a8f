/*
 * Keeps registry-like keys in one INI file per hive: a key becomes a settings group, a value name
 * an escaped entry in it, and a value a two-item list of type word and text. Each operation opens
 * its own QSettings, and those that write sync before they answer. One mutex guards the folder
 * override, the refusal hook and the file access. storePath() takes that mutex itself and it is
 * not recursive, so the other functions work out the path before they lock.
 */
#include "registry.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>

namespace platform {
namespace registry {

namespace {

QMutex &storeMutex()
{
    static QMutex m;
    return m;
}

QString &storeFolderOverride()
{
    static QString folder;
    return folder;
}

Refusal &refusal()
{
    static Refusal r;
    return r;
}

// An empty hook refuses nothing. The hook runs with the store mutex held, so it must not call back
// into these functions or it deadlocks.
bool refused(const char *op, const QString &key, const QString &name)
{
    return refusal() && refusal()(QLatin1String(op), key, name);
}

// A registry key as a settings group: "/" separators, no empty sections.
QString groupOf(const QString &key)
{
    // Leading, trailing and doubled separators vanish: "\Software\\Demo\" becomes "Software/Demo".
    // A key of separators alone becomes empty, which the writing functions refuse.
    QString g = key;
    g.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList parts = g.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.join(QLatin1Char('/'));
}

// A value name as one settings key below the group; the default value has a
// name no real value can have.
QString entryOf(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("@");
    // The percent sign goes first, or the escapes added after it would be escaped again: "a/b%"
    // becomes "a%2Fb%25". Escaping "@" keeps a value of that name apart from the default one.
    QString e = name;
    e.replace(QLatin1Char('%'), QStringLiteral("%25"))
        .replace(QLatin1Char('/'), QStringLiteral("%2F"))
        .replace(QLatin1Char('\\'), QStringLiteral("%5C"))
        .replace(QLatin1Char('@'), QStringLiteral("%40"));
    return e;
}

// These words are stored in the file and compared in value(), so both places must change together.
QString typeName(Type type)
{
    switch (type) {
    case Type::String:
        return QStringLiteral("sz");
    case Type::ExpandString:
        return QStringLiteral("expand_sz");
    case Type::Dword:
        return QStringLiteral("dword");
    case Type::None:
        break;
    }
    return QString();
}

bool writable(QSettings &s)
{
    // Without the sync a failed write would surface only when the settings object is destroyed,
    // too late for the caller to hear of it.
    s.sync();
    return s.status() == QSettings::NoError;
}

} // namespace

QString storePath(Hive hive)
{
    QMutexLocker lock(&storeMutex());
    QString folder = storeFolderOverride();
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/registry");
    return folder
           + (hive == Hive::CurrentUser ? QStringLiteral("/HKEY_CURRENT_USER.ini")
                                        : QStringLiteral("/HKEY_LOCAL_MACHINE.ini"));
}

void setStoreFolder(const QString &folder)
{
    // An empty folder brings back the default location. Calls that already worked out their path
    // finish on the old one.
    QMutexLocker lock(&storeMutex());
    storeFolderOverride() = folder;
}

void setRefusalForTesting(Refusal r)
{
    QMutexLocker lock(&storeMutex());
    refusal() = std::move(r);
}

bool setValue(Hive hive, const QString &key, const QString &name, const Value &value)
{
    const QString group = groupOf(key);
    if (group.isEmpty() || value.type == Type::None)
        return false;
    const QString path = storePath(hive);
    QMutexLocker lock(&storeMutex());
    if (refused("set", key, name))
        return false;
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(group);
    // A Dword is stored as decimal text; data that does not convert to a number becomes "0".
    const QString data = value.type == Type::Dword ? QString::number(value.data.toUInt()) : value.data.toString();
    s.setValue(entryOf(name), QStringList{typeName(value.type), data});
    s.endGroup();
    return writable(s);
}

Value value(Hive hive, const QString &key, const QString &name)
{
    const QString path = storePath(hive);
    QMutexLocker lock(&storeMutex());
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(groupOf(key));
    const QStringList stored = s.value(entryOf(name)).toStringList();
    Value out;
    // A missing entry gives an empty list, so it ends here with a default Value, as does an entry
    // of another shape.
    if (stored.size() != 2)
        return out;
    if (stored[0] == QLatin1String("dword")) {
        bool ok = false;
        const uint v = stored[1].toUInt(&ok);
        // Text that is no number, or one beyond 32 bits, also leaves the default Value.
        if (ok)
            out = Value{Type::Dword, QVariant::fromValue<quint32>(v)};
    } else if (stored[0] == QLatin1String("sz")) {
        out = Value{Type::String, stored[1]};
    } else if (stored[0] == QLatin1String("expand_sz")) {
        out = Value{Type::ExpandString, stored[1]};
    }
    return out;
}

bool keyExists(Hive hive, const QString &key)
{
    const QString group = groupOf(key);
    const QString path = storePath(hive);
    QMutexLocker lock(&storeMutex());
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(group);
    // allKeys() looks at every depth, so a key exists as long as it or a subkey holds a value. The
    // group test matters because an empty group would stand for the whole store.
    return !group.isEmpty() && !s.allKeys().isEmpty();
}

QStringList subkeys(Hive hive, const QString &key)
{
    const QString path = storePath(hive);
    QMutexLocker lock(&storeMutex());
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(groupOf(key));
    // Direct children only; an empty key lists the top level of the hive.
    return s.childGroups();
}

bool deleteKey(Hive hive, const QString &key)
{
    const QString group = groupOf(key);
    const QString path = storePath(hive);
    QMutexLocker lock(&storeMutex());
    if (group.isEmpty() || refused("deleteKey", key, QString()))
        return false;
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(group);
    // Fails for a key that holds nothing, and for one with subkeys, which deleteTree() is for.
    if (s.allKeys().isEmpty() || !s.childGroups().isEmpty())
        return false;
    // An empty name removes the current group itself with all it holds.
    s.remove(QString());
    s.endGroup();
    return writable(s);
}

bool deleteTree(Hive hive, const QString &key)
{
    const QString group = groupOf(key);
    const QString path = storePath(hive);
    QMutexLocker lock(&storeMutex());
    if (group.isEmpty() || refused("deleteTree", key, QString()))
        return false;
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(group);
    // Values in subkeys count here, so a key that has only subkeys can be deleted.
    if (s.allKeys().isEmpty())
        return false;
    s.remove(QString());
    s.endGroup();
    return writable(s);
}

bool deleteValue(Hive hive, const QString &key, const QString &name)
{
    const QString group = groupOf(key);
    const QString path = storePath(hive);
    QMutexLocker lock(&storeMutex());
    if (group.isEmpty() || refused("deleteValue", key, name))
        return false;
    QSettings s(path, QSettings::IniFormat);
    s.beginGroup(group);
    if (!s.contains(entryOf(name)))
        return false;
    // Removing the last value below a key makes the key itself vanish for keyExists(), since
    // nothing else records it.
    s.remove(entryOf(name));
    s.endGroup();
    return writable(s);
}

} // namespace registry
} // namespace platform
