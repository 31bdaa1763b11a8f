// yelvo-soak: the randomized sync soak (see soakdriver.h).
//
//     yelvo-soak [--ops N] [--seed S] [--minutes M] [--clients 0|1|2] [--settle SECONDS]
//                [--yelvo PROGRAM] [--work DIR] [--verbose] [--force] [--no-kills] [--no-faults]
//                [--visibility | --no-visibility] [--log-level LEVEL]
//
// --no-kills and --no-faults leave the kills of clients and the service's
// faults out (their draws stay, so the other operations are those of the seed).
// --visibility adds what a client cannot see for a while: a folder it may not
// read, its sync folder swapped for an empty one or its volume unmounted while
// it is stopped, its watcher's queue overflowing. They are drawn from a stream
// of their own, so the other operations of a seed stay the same with them;
// they are off by default (--no-visibility). As root the clients then run
// without the capabilities that pass file permissions by (setpriv), and their
// homes lie on a tmpfs of their own (skipped, with the reason, when mounting is
// not allowed).
//
// --clients 0 runs the service and its other device alone (the machinery and
// the checks, without a client). Exit status: 0 passed, 1 a check failed,
// 2 the set-up failed, 3 a bad argument, 77 skipped: the client does not run
// its sync engine.

#include "soakdriver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRandomGenerator>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("yelvo-soak"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Two sync clients and the service under random changes."));
    parser.addHelpOption();
    const QCommandLineOption ops(QStringLiteral("ops"), QStringLiteral("Operations at most (300)."), QStringLiteral("N"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("The seed (a fresh one)."), QStringLiteral("S"));
    const QCommandLineOption minutes(QStringLiteral("minutes"), QStringLiteral("Minutes of operations at most (10)."),
                                     QStringLiteral("M"));
    const QCommandLineOption clients(QStringLiteral("clients"), QStringLiteral("Clients, 0 to 2 (2)."),
                                     QStringLiteral("N"));
    const QCommandLineOption settle(QStringLiteral("settle"),
                                    QStringLiteral("Seconds to converge after the last change (300)."),
                                    QStringLiteral("SECONDS"));
    const QCommandLineOption yelvo(QStringLiteral("yelvo"), QStringLiteral("The client program."),
                                   QStringLiteral("PROGRAM"));
    const QCommandLineOption work(QStringLiteral("work"), QStringLiteral("Work folder (a temporary one)."),
                                  QStringLiteral("DIR"));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Print each operation."));
    const QCommandLineOption force(QStringLiteral("force"),
                                   QStringLiteral("Run on when the client's sync synchronises nothing."));
    const QCommandLineOption noKills(QStringLiteral("no-kills"), QStringLiteral("Kill no client."));
    const QCommandLineOption noFaults(QStringLiteral("no-faults"), QStringLiteral("No service faults."));
    const QCommandLineOption visibility(
        QStringLiteral("visibility"), QStringLiteral("Folders, sync folders and changes a client cannot see for a while."));
    const QCommandLineOption noVisibility(QStringLiteral("no-visibility"),
                                          QStringLiteral("None of those (the default)."));
    const QCommandLineOption logLevel(QStringLiteral("log-level"), QStringLiteral("The clients' log level (DEBUG)."),
                                      QStringLiteral("LEVEL"));
    parser.addOptions({ops, seed, minutes, clients, settle, yelvo, work, verbose, force, noKills, noFaults, visibility,
                       noVisibility, logLevel});
    parser.process(app);

    soak::Options options;
    options.seed = QRandomGenerator::system()->generate() % 1000000000u;
    options.yelvo = QStringLiteral(YELVO_PATH);
    bool ok = true;
    auto number = [&](const QCommandLineOption &option, auto *into) {
        if (!parser.isSet(option))
            return;
        bool good = false;
        const qlonglong value = parser.value(option).toLongLong(&good);
        ok = ok && good && value >= 0;
        *into = static_cast<std::remove_pointer_t<decltype(into)>>(value);
    };
    number(ops, &options.ops);
    number(seed, &options.seed);
    number(minutes, &options.minutes);
    number(clients, &options.clients);
    number(settle, &options.settleSeconds);
    if (!ok || options.clients > 2) {
        std::fprintf(stderr, "yelvo-soak: numbers only, and at most 2 clients\n");
        return 3;
    }
    if (parser.isSet(yelvo))
        options.yelvo = parser.value(yelvo);
    options.workDir = parser.value(work);
    options.verbose = parser.isSet(verbose);
    options.force = parser.isSet(force);
    options.kills = !parser.isSet(noKills);
    options.faults = !parser.isSet(noFaults);
    options.visibility = parser.isSet(visibility) && !parser.isSet(noVisibility);
    if (parser.isSet(logLevel))
        options.logLevel = parser.value(logLevel);

    soak::Driver driver(options);
    return driver.run();
}
