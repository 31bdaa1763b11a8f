/*
 * Makes the values that tie an authorization-code sign-in to its token request: a random verifier
 * is drawn, the challenge is derived from it, and both go with the method name into the sign-in
 * configuration.
 */
#include "pkce.h"

#include "openidcconfig.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace yauth {

pkce pkce::make()
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    // Leaves out the terminating NUL, so the bound is 66 and a NUL can't be drawn.
    constexpr int alphabetSize = sizeof(alphabet) - 1;
    QString verifier;
    verifier.reserve(64);
    auto *random = QRandomGenerator::system();
    for (int i = 0; i < 64; ++i)
        verifier.append(QLatin1Char(alphabet[random->bounded(alphabetSize)]));
    pkce values;
    values.verifier = verifier;
    values.challenge = challenge_of(verifier);
    return values;
}

QString pkce::challenge_of(const QString &verifier)
{
    // The digest has 32 bytes, which gives 43 characters once the padding is dropped.
    const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void pkce::apply(openidcconfig &cfg) const
{
    cfg.code_verifier = verifier;
    cfg.code_challenge = challenge;
    cfg.code_challenge_method = method;
}

} // namespace yauth
