/*
 * Sets up a Node.js OpenID Connect provider in a target folder and runs it as a child process.
 * Starting it first goes through the install step, then launches the script and reads its standard
 * output until a port is announced. The caller owns the QProcess and hands the same one to the
 * stop function. The check for node and npm stands apart: starting does not call it.
 */
#include "oidcfixture.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QVersionNumber>

namespace testsupport {

QString oidcProviderMissing()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("npm")).isEmpty())
        return QStringLiteral("Node.js with npm is not installed: the OpenID Connect provider needs it");
    QProcess version;
    version.start(node, {QStringLiteral("--version")});
    version.waitForFinished(10000);
    // "v20.19.1" loses its first character and parses as 20.19.1. When node gives no answer the
    // version is null, which compares below 20.19 and is reported as too old.
    const QVersionNumber found =
        QVersionNumber::fromString(QString::fromLatin1(version.readAllStandardOutput()).trimmed().mid(1));
    if (found < QVersionNumber(20, 19))
        return QStringLiteral("Node.js %1 is too old for the OpenID Connect provider (20.19 or later needed)")
            .arg(found.toString());
    return QString();
}

bool installOidcFixture(const QString &source, const QString &target, QString *why)
{
    QDir().mkpath(target);
    for (const char *name : {"package.json", "package-lock.json", "provider.mjs"}) {
        const QString from = source + QLatin1Char('/') + QLatin1String(name);
        const QString to = target + QLatin1Char('/') + QLatin1String(name);
        // QFile::copy refuses to overwrite, so a copy left by an earlier run has to go first.
        QFile::remove(to);
        if (!QFile::copy(from, to)) {
            *why = QStringLiteral("cannot copy %1").arg(from);
            return false;
        }
    }
    // Reinstall only when the lock file changed since the last install.
    QFile lock(target + QStringLiteral("/package-lock.json"));
    lock.open(QIODevice::ReadOnly);
    const QByteArray wanted = lock.readAll();
    // The marker lies inside node_modules, which "npm ci" deletes before installing, so an install
    // that breaks off midway leaves no marker and the next call installs again.
    QFile installed(target + QStringLiteral("/node_modules/.package-lock.json.installed"));
    if (installed.open(QIODevice::ReadOnly) && installed.readAll() == wanted
        && QFile::exists(target + QStringLiteral("/node_modules/oidc-provider/package.json")))
        return true;
    installed.close();

    QProcess npm;
    npm.setWorkingDirectory(target);
    npm.setProcessChannelMode(QProcess::MergedChannels);
    npm.start(QStandardPaths::findExecutable(QStringLiteral("npm")),
              {QStringLiteral("ci"), QStringLiteral("--no-audit"), QStringLiteral("--no-fund"),
               QStringLiteral("--loglevel=error")});
    if (!npm.waitForFinished(240000) || npm.exitStatus() != QProcess::NormalExit || npm.exitCode() != 0) {
        npm.kill();
        npm.waitForFinished(5000);
        *why = QStringLiteral("npm ci failed: %1").arg(QString::fromLocal8Bit(npm.readAll().right(2000)));
        return false;
    }
    // Written only after npm succeeded. If the marker cannot be written the install still counts,
    // and the next call merely repeats it.
    if (installed.open(QIODevice::WriteOnly | QIODevice::Truncate))
        installed.write(wanted);
    return true;
}

quint16 startOidcProvider(QProcess &provider, const QString &source, const QString &target,
                          const QProcessEnvironment &env, QString *why)
{
    if (!installOidcFixture(source, target, why))
        return 0;
    provider.setProcessEnvironment(env);
    provider.setWorkingDirectory(target);
    // Kept apart so that error output cannot mix with the READY line parsed below.
    provider.setProcessChannelMode(QProcess::SeparateChannels);
    provider.start(QStandardPaths::findExecutable(QStringLiteral("node")), {QStringLiteral("provider.mjs")});
    if (!provider.waitForStarted(10000)) {
        *why = QStringLiteral("the provider did not start");
        return 0;
    }
    // It says "READY <port>" once it listens.
    QByteArray out;
    // Up to 300 waits of 100 ms, about 30 seconds; the line may come in pieces, so they are
    // gathered until a newline.
    for (int i = 0; i < 300 && !out.contains('\n'); ++i) {
        if (!provider.waitForReadyRead(100) && provider.state() != QProcess::Running)
            break;
        out += provider.readAllStandardOutput();
    }
    const QList<QByteArray> words = out.trimmed().split(' ');
    // "READY 43125" gives 43125; toUShort() yields 0 for text that is no number or exceeds 65535,
    // which then counts as failure. The process may still be running after a 0, and
    // stopOidcProvider() copes with either state.
    const quint16 port = words.size() == 2 && words.at(0) == "READY" ? words.at(1).toUShort() : 0;
    if (port == 0)
        *why = QStringLiteral("the provider did not come up: %1%2")
                   .arg(QString::fromUtf8(out), QString::fromUtf8(provider.readAllStandardError()));
    return port;
}

void stopOidcProvider(QProcess &provider)
{
    if (provider.state() == QProcess::NotRunning)
        return;
    provider.closeWriteChannel();
    if (!provider.waitForFinished(5000)) {
        provider.kill();
        provider.waitForFinished(5000);
    }
}

} // namespace testsupport
