// The OpenID Connect provider fixture: the "oidc-provider" package from the
// npm registry, run by Node.js on the loopback interface (provider.mjs in
// tests/lib/yauth/oidc).
#pragma once

#include <QProcess>
#include <QString>

namespace testsupport {

// Why the provider cannot run here (no Node.js or npm, or a Node.js older
// than 20.19), or empty when it can.
QString oidcProviderMissing();

// Copies the fixture from source to target and runs "npm ci" there, only
// when the lock file changed since the last install.
bool installOidcFixture(const QString &source, const QString &target, QString *why);

// Installs the fixture into target and starts the provider there with env;
// its port, or 0 with why.
quint16 startOidcProvider(QProcess &provider, const QString &source, const QString &target,
                          const QProcessEnvironment &env, QString *why);

// Ends the provider: it ends when its input closes, else it is killed.
void stopOidcProvider(QProcess &provider);

} // namespace testsupport
