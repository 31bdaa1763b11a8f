/*
 * Writes name and value pairs as a form body and reads such a body back. Both encoders end in the
 * one taking a list, the table being sorted into a list first.
 */
#include "formbody.h"

#include <QUrl>

#include <algorithm>

namespace {

QByteArray encodePart(const QString &text)
{
    return QUrl::toPercentEncoding(text, QByteArrayLiteral("/:"));
}

QString decodePart(QByteArray part)
{
    // Goes before the percent-decoding, so that an encoded plus survives: "a%2Bb+c" becomes "a+b
    // c".
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

} // namespace

QByteArray encodeFormBody(const FormItems &items)
{
    QByteArray body;
    for (const auto &item : items) {
        // Even an item with empty name and value adds "=", so the body is empty only before the
        // first item.
        if (!body.isEmpty())
            body += '&';
        body += encodePart(item.first);
        body += '=';
        body += encodePart(item.second);
    }
    return body;
}

QByteArray encodeFormBody(const QHash<QString, QString> &items)
{
    FormItems sorted;
    sorted.reserve(items.size());
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        sorted.append(qMakePair(it.key(), it.value()));
    std::sort(sorted.begin(), sorted.end());
    return encodeFormBody(sorted);
}

FormItems decodeFormBody(const QByteArray &body)
{
    FormItems items;
    // split() would turn an empty body into one empty part, and so into a nameless item.
    if (body.isEmpty())
        return items;
    for (const QByteArray &pair : body.split('&')) {
        // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
        const int eq = pair.indexOf('=');
        if (eq < 0)
            items.append(qMakePair(decodePart(pair), QString()));
        else
            items.append(qMakePair(decodePart(pair.left(eq)), decodePart(pair.mid(eq + 1))));
    }
    return items;
}
