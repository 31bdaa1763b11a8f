#pragma once

// Form bodies and query texts of requests (helpers.cpp).

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

namespace yemu {

// A form body or query text: "+" is a blank, then percent-decoding.
QUrlQuery formOf(const QByteArray &body);
// One field of a form, fully decoded; empty when missing.
QString formValue(const QUrlQuery &form, const char *key);

} // namespace yemu
