// yelvo-emulator: the online service on loopback, for a client on this machine.
//
//     yelvo-emulator --data DIR --seed-account NAME [--password P] [--one-time-token]
//                    [--http-port N] [--https-port N]
//     yelvo-emulator --data DIR --list NAME
//
// Prints the addresses, the CA file, the admin key and the client settings
// (and a one-time token for the seeded account when asked), then serves until
// it receives SIGINT or SIGTERM. The state stays in DIR.
//
// With --list it serves nothing: it prints what the account holds in DIR, one
// entry a line, and exits; it may run beside a serving emulator of the same DIR.

#include "emulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {

// Prints every entry below the account: folders end in "/", files show the
// MD5 and size of their current revision; deleted entries are marked.
int listAccount(const QString &dataDir, const QString &name)
{
    yemu::Store store;
    QString why;
    if (!store.open(dataDir, &why)) {
        std::fprintf(stderr, "yelvo-emulator: %s\n", qPrintable(why));
        return 1;
    }
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || !store.account(name)) {
        std::fprintf(stderr, "yelvo-emulator: no account %s\n", qPrintable(name));
        return 1;
    }
    for (const yemu::Node &node : store.descendants(QLatin1Char('/') + name)) {
        const char *mark = node.deleted ? " (deleted)" : "";
        if (node.kind != yemu::NodeKind::File) {
            std::printf("%-32s %12s  %s/%s\n", "", "", qPrintable(node.path), mark);
            continue;
        }
        const yemu::Revision *current = node.current();
        std::printf("%-32s %12lld  %s%s\n", current ? qPrintable(current->md5) : "-",
                    current ? static_cast<long long>(current->size) : 0LL, qPrintable(node.path), mark);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The servers' threads must not take the stop stopSignals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("yelvo-emulator"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The online service of the Yelvo client, on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("Folder of the state."), QStringLiteral("DIR"));
    const QCommandLineOption seed(QStringLiteral("seed-account"), QStringLiteral("Account to create when missing."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Password of the seeded account."),
                                      QStringLiteral("P"));
    const QCommandLineOption httpPort(QStringLiteral("http-port"), QStringLiteral("HTTP port (default: any free)."),
                                      QStringLiteral("N"));
    const QCommandLineOption httpsPort(QStringLiteral("https-port"), QStringLiteral("HTTPS port (default: any free)."),
                                       QStringLiteral("N"));
    const QCommandLineOption oneTime(QStringLiteral("one-time-token"),
                                     QStringLiteral("Print a one-time token of the seeded account (for --autosetup)."));
    const QCommandLineOption list(QStringLiteral("list"),
                                  QStringLiteral("Print what the account holds in the state and exit."),
                                  QStringLiteral("NAME"));
    parser.addOptions({data, seed, password, oneTime, list, httpPort, httpsPort});
    parser.process(app);

    if (!parser.isSet(data)) {
        std::fprintf(stderr, "yelvo-emulator: --data DIR is required\n");
        return 2;
    }
    if (parser.isSet(list))
        return listAccount(QDir(parser.value(data)).absolutePath(), parser.value(list));
    if (parser.isSet(oneTime) && !parser.isSet(seed)) {
        std::fprintf(stderr, "yelvo-emulator: --one-time-token needs --seed-account\n");
        return 2;
    }
    yemu::Options options;
    options.dataDir = QDir(parser.value(data)).absolutePath();
    bool ok = true;
    if (parser.isSet(httpPort))
        options.httpPort = quint16(parser.value(httpPort).toUShort(&ok));
    if (ok && parser.isSet(httpsPort))
        options.httpsPort = quint16(parser.value(httpsPort).toUShort(&ok));
    if (!ok) {
        std::fprintf(stderr, "yelvo-emulator: invalid port\n");
        return 2;
    }

    yemu::Emulator emulator(options);
    QString why;
    if (!emulator.start(&why)) {
        std::fprintf(stderr, "yelvo-emulator: %s\n", qPrintable(why));
        return 1;
    }
    QString account = parser.value(seed);
    QString secret = parser.value(password);
    bool generated = false;
    if (!account.isEmpty()) {
        bool exists = false;
        emulator.withStore([&](yemu::Store &store) { exists = store.account(account).has_value(); });
        if (!exists) {
            if (secret.isEmpty()) {
                secret = yemu::randomToken(12);
                generated = true;
            }
            if (!emulator.addAccount(account, secret)) {
                std::fprintf(stderr, "yelvo-emulator: cannot create the account %s\n", qPrintable(account));
                return 1;
            }
        } else if (!secret.isEmpty()) {
            emulator.setPassword(account, secret);
        }
    }

    std::printf("http: %s\n", qPrintable(emulator.httpUrl().toString()));
    std::printf("https: %s\n", qPrintable(emulator.httpsUrl().toString()));
    std::printf("push: %s\n", qPrintable(emulator.pushUrl(false).toString()));
    std::printf("push-tls: %s\n", qPrintable(emulator.pushUrl(true).toString()));
    std::printf("ca: %s\n", qPrintable(emulator.caCertificatePath()));
    std::printf("admin-key: %s\n", qPrintable(emulator.adminKey()));
    if (!account.isEmpty())
        std::printf("account: %s\n", qPrintable(account));
    if (generated)
        std::printf("password: %s\n", qPrintable(secret));
    if (parser.isSet(oneTime))
        std::printf("one-time-token: %s\n", qPrintable(emulator.createOneTimeToken(account)));
    std::printf("settings: %s\n", qPrintable(emulator.settingsLine(false)));
    std::printf("settings-https: %s\n", qPrintable(emulator.settingsLine(true)));
    std::printf("env: %s\n", qPrintable(emulator.environmentLine(false)));
    std::printf("ready\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    emulator.stop();
    return 0;
}
