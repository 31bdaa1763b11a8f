// yelvo-emulator: the online service on loopback, for a client on this machine.
//
//     yelvo-emulator --data DIR --seed-account NAME [--password P] [--one-time-token]
//                    [--seed-member NAME [--member-password P]] [--http-port N] [--https-port N]
//     yelvo-emulator --data DIR --list NAME
//     yelvo-emulator --admin ADDRESS --user NAME --as-device DEVICE put PATH FILE|-
//                                                                   mkdir PATH | rm PATH | mv PATH TARGET
//     yelvo-emulator --admin ADDRESS --user NAME disable-client|enable-client
//
// Prints the addresses, the CA file, the admin key and the client settings
// (and a one-time token for the seeded account when asked), then serves until
// it receives SIGINT or SIGTERM. The state stays in DIR.
//
// With --list it serves nothing: it prints what the account holds in DIR, one
// entry a line, and exits; it may run beside a serving emulator of the same DIR.
//
// With --admin it changes the account on the running emulator at ADDRESS (its
// "http:" line) as another device of the account would, through the admin
// path, whose key it takes from the environment variable YELVO_EMULATOR_KEY.
// A PATH that does not start with "/<user>/" lies below the account's sync area.

#include "emulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <csignal>
#include <cstdio>
#include <malloc.h>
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
        const QString link = store.publicLink(node.path);
        const QString shared = link.isEmpty() ? QString() : QStringLiteral(" (shared: %1)").arg(link);
        std::printf("%-32s %12lld  %s%s%s\n", current ? qPrintable(current->md5) : "-",
                    current ? static_cast<long long>(current->size) : 0LL, qPrintable(node.path), mark,
                    qPrintable(shared));
    }
    return 0;
}

// Sends one change to the running emulator's admin path; 0 when it was made.
int adminCommand(const QString &address, const QString &user, const QString &device, const QStringList &args)
{
    const QByteArray key = qgetenv("YELVO_EMULATOR_KEY");
    if (key.isEmpty()) {
        std::fprintf(stderr, "yelvo-emulator: set YELVO_EMULATOR_KEY to the emulator's admin key\n");
        return 2;
    }
    const QUrl base(address);
    if (!base.isValid() || base.scheme() != QLatin1String("http") || base.host() != QLatin1String("127.0.0.1")) {
        std::fprintf(stderr, "yelvo-emulator: --admin takes the emulator's http address (http://127.0.0.1:PORT)\n");
        return 2;
    }
    const QString op = args.value(0);
    QJsonObject body{{QStringLiteral("user"), user}};
    QString what = QStringLiteral("device");
    if (op == QLatin1String("disable-client") || op == QLatin1String("enable-client")) {
        what = QStringLiteral("client-disabled");
        body.insert(QStringLiteral("disabled"), op == QLatin1String("disable-client"));
    } else {
        const int wanted = op == QLatin1String("put") || op == QLatin1String("mv") ? 3 : 2;
        if ((op != QLatin1String("put") && op != QLatin1String("mkdir") && op != QLatin1String("rm")
             && op != QLatin1String("mv"))
            || args.size() != wanted || device.isEmpty()) {
            std::fprintf(stderr, "yelvo-emulator: expected --as-device NAME and put PATH FILE|-, mkdir PATH, rm PATH"
                                 " or mv PATH TARGET\n");
            return 2;
        }
        body.insert(QStringLiteral("device"), device);
        body.insert(QStringLiteral("op"), op);
        body.insert(QStringLiteral("path"), args.at(1));
        if (op == QLatin1String("mv"))
            body.insert(QStringLiteral("target"), args.at(2));
        if (op == QLatin1String("put")) {
            QFile file;
            const bool opened = args.at(2) == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                                  : (file.setFileName(args.at(2)),
                                                                     file.open(QIODevice::ReadOnly));
            if (!opened) {
                std::fprintf(stderr, "yelvo-emulator: cannot read %s\n", qPrintable(args.at(2)));
                return 1;
            }
            body.insert(QStringLiteral("content"), QString::fromLatin1(file.readAll().toBase64()));
        }
    }
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(base.toString(QUrl::RemovePath | QUrl::RemoveQuery) + QStringLiteral("/_admin/") + what));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("X-Emulator-Key", key);
    request.setTransferTimeout(30000);
    QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString message = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("message")).toString();
    const QString error = reply->errorString();
    delete reply;
    if (status == 200)
        return 0;
    std::fprintf(stderr, "yelvo-emulator: %s\n",
                 qPrintable(status ? QStringLiteral("%1 %2").arg(status).arg(message) : error));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Every small JSON answer is compressed with a fresh zlib state of some
    // 256 KiB on a serving thread; freeing it would give the arena's top back
    // to the system each time (a madvise, a TLB flush on every core that ran
    // the process, and page faults on the next answer). The heap keeps it.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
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
    const QCommandLineOption member(QStringLiteral("seed-member"),
                                    QStringLiteral("A second account to create when missing (a share's member)."),
                                    QStringLiteral("NAME"));
    const QCommandLineOption memberPassword(QStringLiteral("member-password"),
                                            QStringLiteral("Password of the second account."), QStringLiteral("P"));
    const QCommandLineOption admin(QStringLiteral("admin"),
                                   QStringLiteral("Change the running emulator at ADDRESS instead of serving."),
                                   QStringLiteral("ADDRESS"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("The account that --admin changes."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption asDevice(QStringLiteral("as-device"),
                                      QStringLiteral("The device of the account that makes the change."),
                                      QStringLiteral("NAME"));
    const QCommandLineOption nagle(QStringLiteral("nagle"),
                                   QStringLiteral("Leave Nagle's algorithm on for the connections (for comparisons)."));
    parser.addOptions({data, seed, password, member, memberPassword, oneTime, list, httpPort, httpsPort, admin, user,
                       asDevice, nagle});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("With --admin: put PATH FILE|-, mkdir PATH, rm PATH, mv PATH TARGET,"
                                                " disable-client or enable-client."));
    parser.process(app);

    if (parser.isSet(admin)) {
        // A command, not a server: Ctrl-C ends it.
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        if (!parser.isSet(user)) {
            std::fprintf(stderr, "yelvo-emulator: --admin needs --user NAME\n");
            return 2;
        }
        return adminCommand(parser.value(admin), parser.value(user), parser.value(asDevice),
                            parser.positionalArguments());
    }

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
    options.tcpNoDelay = !parser.isSet(nagle);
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

    // The second account, so that a share has an owner and a member.
    QString memberName = parser.value(member);
    QString memberSecret = parser.value(memberPassword);
    bool memberGenerated = false;
    if (!memberName.isEmpty()) {
        bool exists = false;
        emulator.withStore([&](yemu::Store &store) { exists = store.account(memberName).has_value(); });
        if (!exists) {
            if (memberSecret.isEmpty()) {
                memberSecret = yemu::randomToken(12);
                memberGenerated = true;
            }
            if (!emulator.addAccount(memberName, memberSecret)) {
                std::fprintf(stderr, "yelvo-emulator: cannot create the account %s\n", qPrintable(memberName));
                return 1;
            }
        } else if (!memberSecret.isEmpty()) {
            emulator.setPassword(memberName, memberSecret);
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
    if (!memberName.isEmpty())
        std::printf("member: %s\n", qPrintable(memberName));
    if (memberGenerated)
        std::printf("member-password: %s\n", qPrintable(memberSecret));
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
