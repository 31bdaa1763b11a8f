#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

// The body of an "application/x-www-form-urlencoded" request: name=value
// pairs joined by "&". Every name and value is written as UTF-8 and
// percent-encoded, leaving only letters, digits, "-._~" and the path
// characters "/" and ":" as they are, so that a value holding "&", "=", "+"
// or "%" can never add or change a parameter. Every request kind that posts a
// form uses this one encoder.
using FormItems = QList<QPair<QString, QString>>;

// In the order given.
QByteArray encodeFormBody(const FormItems &items);
// Sorted by name, so that the body does not depend on the table's order.
QByteArray encodeFormBody(const QHash<QString, QString> &items);

// The inverse, for tests and servers: "+" reads as a blank; an item without
// "=" has an empty value.
FormItems decodeFormBody(const QByteArray &body);
