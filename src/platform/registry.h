#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace platform {

// The registry the client's shell helpers write, kept on this desktop in one
// INI file per hive through QSettings (in the application's configuration
// folder, "registry/<hive>.ini"). Keys are paths with "\" or "/" separators;
// a value has a name ("" is the key's default value), a type and data. Every
// call writes through at once and tells whether it took; any thread may call.
namespace registry {

enum class Hive { CurrentUser, LocalMachine };
enum class Type { None, String, ExpandString, Dword };

struct Value
{
    Type type = Type::None;
    QVariant data; // QString for the string types, quint32 for Dword
};

QString storePath(Hive hive);
// Puts the store of every hive in another folder ("" restores the default).
void setStoreFolder(const QString &folder);

// Creates the key when needed and writes the value.
bool setValue(Hive hive, const QString &key, const QString &name, const Value &value);
// The value; type None when there is none.
Value value(Hive hive, const QString &key, const QString &name);
// Whether the key holds any value or subkey.
bool keyExists(Hive hive, const QString &key);
QStringList subkeys(Hive hive, const QString &key);
// Deletes a key without subkeys: false when it does not exist or has subkeys.
bool deleteKey(Hive hive, const QString &key);
// Deletes a key with everything below it: false when it does not exist.
bool deleteTree(Hive hive, const QString &key);
// Deletes one value: false when there is none.
bool deleteValue(Hive hive, const QString &key, const QString &name);

// Tests: a refusal for the writes and deletions it returns true for (op is
// "set", "deleteKey", "deleteTree" or "deleteValue"). Null removes it.
using Refusal = std::function<bool(const QString &op, const QString &key, const QString &name)>;
void setRefusalForTesting(Refusal refusal);

} // namespace registry

} // namespace platform
