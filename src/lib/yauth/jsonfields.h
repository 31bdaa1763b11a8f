#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Small readers and writers shared by the JSON forms of the sign-in records:
// a value is taken only when it has the expected JSON type.
namespace yauth::json {

inline void read_string(const QJsonObject &o, const char *key, QString &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString())
        out = v.toString();
}

inline void read_bool(const QJsonObject &o, const char *key, bool &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isBool())
        out = v.toBool();
}

// A JSON number converted to a 32-bit integer and widened.
inline void read_int(const QJsonObject &o, const char *key, qint64 &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isDouble())
        out = static_cast<qint64>(v.toInt());
}

inline void read_list(const QJsonObject &o, const char *key, QStringList &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isArray())
        return;
    const QJsonArray array = v.toArray();
    for (const QJsonValue &element : array)
        out.append(element.isString() ? element.toString() : element.toVariant().toString());
}

inline void write_string(QJsonObject &o, const char *key, const QString &value)
{
    if (!value.isEmpty())
        o.insert(QLatin1String(key), value);
}

inline void write_list(QJsonObject &o, const char *key, const QStringList &value)
{
    if (!value.isEmpty())
        o.insert(QLatin1String(key), QJsonArray::fromStringList(value));
}

// The largest JSON answer or record read (1 MiB); the sign-in answers are a few KiB.
constexpr int max_json_bytes = 1024 * 1024;

// The object of a JSON document, or an empty object when the bytes are no
// JSON object or longer than max_json_bytes.
QJsonObject parse_object(const QByteArray &bytes);

} // namespace yauth::json
