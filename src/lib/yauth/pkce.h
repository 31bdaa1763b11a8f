#pragma once

#include <QString>

namespace yauth {

class openidcconfig;

// Proof Key for Code Exchange (RFC 7636) values of one authorization-code sign-in.
struct pkce
{
    QString verifier;   // 64 characters of the unreserved set
    QString challenge;  // BASE64URL(SHA-256(verifier)), no padding
    QString method = QStringLiteral("S256");

    // Fresh random values.
    static pkce make();
    // The S256 challenge of a verifier.
    static QString challenge_of(const QString &verifier);

    // Puts the three values into a configuration.
    void apply(openidcconfig &cfg) const;
};

} // namespace yauth
