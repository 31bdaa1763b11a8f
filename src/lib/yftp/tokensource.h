#pragma once

#include "error.h"

#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <functional>

// Where the file-service client gets the bearer token of the signed-in account.
//
// The request layer sits below the sign-in library and never calls it: the
// application installs a token source at start-up (Yftp::initialize or
// Yftp::setTokenSource) that asks the sign-in library for a valid access token.
// Tests install a fake.
namespace Yftp {

// The answer of a token source: the access token, or a failure (code other than 0).
using TokenAnswer = std::function<void(const QString &accessToken, const Error &error)>;
// A token source answers every ask exactly once, from any thread, now or later.
using TokenSource = std::function<void(TokenAnswer answer)>;

void setTokenSource(TokenSource source);
bool hasTokenSource();

// Asks the installed source for a token and calls done on context's thread,
// through the event loop, unless context has been destroyed by then. Without
// a source, done receives an Error (code 4) "No access token source".
void requestAccessToken(QObject *context, TokenAnswer done);

// Sets "Authorization: Bearer <token>" on the request.
void authorize(QNetworkRequest &request, const QString &accessToken);

} // namespace Yftp
