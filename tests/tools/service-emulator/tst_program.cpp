// The yelvo-emulator program: it starts, prints what a client needs, keeps
// its state across a restart and answers its admin path with its key only.

#include "emulatorfixture.h"

#include <QProcess>
#include <QTemporaryDir>

namespace {

// The "name: value" lines the program prints up to "ready".
struct Started
{
    // Keyed by the text before the first ": ". A missing key reads as an empty string, so tests
    // use contains() where absence itself matters.
    QHash<QString, QString> lines;
    // Stays false if the program fails to start, exits early or never reports ready.
    bool ready = false;
};

// Starts the program and collects its standard output until the ready line. The process is still
// running on return and belongs to the caller, who ends it with stopProgram.
Started startProgram(QProcess &process, const QStringList &arguments)
{
    Started out;
    process.setProgram(QStringLiteral(YELVO_EMULATOR_PROGRAM));
    process.setArguments(arguments);
    // Standard error is kept apart so that it can't mix into the parsed lines and stays readable
    // for failure messages.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted(10000))
        return out;
    QByteArray text;
    // At most 300 waits of 100 ms, so a silent program is given up after about 30 seconds.
    for (int i = 0; i < 300 && !out.ready; ++i) {
        // A wait that merely times out goes round again; the loop ends early only when nothing new
        // came and the process has stopped.
        if (!process.waitForReadyRead(100) && process.state() != QProcess::Running)
            break;
        text += process.readAllStandardOutput();
        // The search covers all text so far, because the marker can arrive split over two reads.
        // The leading newline keeps a line that just ends in "ready" from matching.
        out.ready = text.contains("\nready\n");
    }
    for (const QByteArray &line : text.split('\n')) {
        const int colon = line.indexOf(": ");
        if (colon > 0)
            out.lines.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 2)));
    }
    return out;
}

// Asks the process to end and waits up to 10 seconds before killing it. A killed process does not
// report a normal exit, which the first test checks for after calling this.
void stopProgram(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Asks for a token with carol's name and the given password. A refused sign-in yields an empty
// string, since the reply then has no access_token, and callers test for that. The password is
// percent-encoded because a character such as & would otherwise split the form.
QString signIn(const QString &base, const QString &password)
{
    const Exchange token =
        exchange("POST", QUrl(base + "/auth/realms/yelvocloud/protocol/openid-connect/token"),
                 "grant_type=password&client_id=desktop&client_secret=5d0f3a7c-94be-4c21-8f6e-2b7a91c4e0d8"
                 "&username=carol&password=" + QUrl::toPercentEncoding(password));
    return token.json().value("access_token").toString();
}

} // namespace

// Runs the built program as a separate process and judges it by its printed lines, exit codes and
// HTTP replies. Tests that need a server go through startProgram, take addresses and keys from the
// lines it returns, and finish with stopProgram. Each such test has its own temporary folder, so
// no state passes between tests, while several processes within one test share that folder on
// purpose.
class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void startRestartAndSettings();
    void refusesWithoutDataFolder();
    void oneTimeTokenAndListing();
    void otherDeviceFromTheCommandLine();
};

void TestProgram::startRestartAndSettings()
{
    // Declared before the processes and so destroyed after them: if a check fails and the function
    // returns early, a running program is killed before its folder is removed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString data = dir.path() + "/state";
    QProcess first;
    const Started one = startProgram(first, {"--data", data, "--seed-account", "carol"});
    QVERIFY2(one.ready, first.readAllStandardError().constData());
    const QString http = one.lines.value("http");
    // The port is not known beforehand, so it is read from the printed address.
    QVERIFY(http.startsWith("http://127.0.0.1:"));
    QVERIFY(one.lines.value("https").startsWith("https://127.0.0.1:"));
    QVERIFY(QFile::exists(one.lines.value("ca")));
    const QString password = one.lines.value("password"); // made up, since none was given
    QVERIFY(!password.isEmpty());

    // The settings line points every host of the client at the emulator.
    const QString port = QString::number(QUrl(http).port());
    // The line is a list of key=value pairs parted by single spaces, and each pair is compared
    // whole.
    const QStringList settings = one.lines.value("settings").split(' ');
    for (const char *key : {"hosts/fileService", "hosts/api", "hosts/upload", "hosts/download", "hosts/tasks"})
        QVERIFY2(settings.contains(QStringLiteral("%1=127.0.0.1:%2").arg(QLatin1String(key), port)), qPrintable(key));
    QVERIFY(settings.contains("yauth/apihost=" + http));
    QVERIFY(settings.contains("security/rootBundleFile=" + one.lines.value("ca")));
    QVERIFY(one.lines.value("settings-https").contains("hosts/api=" + one.lines.value("https")));
    QVERIFY(one.lines.value("env").contains("YELVO_API_HOST=127.0.0.1:" + port));

    // Sign in, make a device, and leave something in the admin path.
    QString token = signIn(http, password);
    QVERIFY(!token.isEmpty());
    QCOMPARE(exchange("POST", QUrl(http + "/yfs/carol/Desk"), "type=PC", {bearer(token)}).status, 200);
    const QString key = one.lines.value("admin-key");
    QVERIFY(key.size() >= 24);
    // The same request is sent without and with the key, so the 403 can only come from the missing
    // key.
    QCOMPARE(exchange("GET", QUrl(http + "/_admin/counters")).status, 403);
    QCOMPARE(exchange("GET", QUrl(http + "/_admin/counters"), {}, {{"X-Emulator-Key", key.toLatin1()}}).status, 200);
    stopProgram(first);
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);

    // A restart keeps the account, its password and its tree; the admin key is new.
    QProcess second;
    // Seeding an account that already exists must leave its password alone, hence no password line
    // this time.
    const Started two = startProgram(second, {"--data", data, "--seed-account", "carol"});
    QVERIFY(two.ready);
    QVERIFY(!two.lines.contains("password"));
    QVERIFY(two.lines.value("admin-key") != key);
    const QString http2 = two.lines.value("http");
    token = signIn(http2, password);
    QVERIFY(!token.isEmpty());
    const Exchange device = exchange("GET", QUrl(http2 + "/yfs/carol/Desk"), {}, {bearer(token)});
    QCOMPARE(device.status, 200);
    QVERIFY(device.body.contains("<name>Desk</name>"));
    // The key of the first run has to stop working once the program has restarted.
    QCOMPARE(exchange("GET", QUrl(http2 + "/_admin/counters"), {}, {{"X-Emulator-Key", key.toLatin1()}}).status, 403);
    stopProgram(second);

    // Given ports and a new password are taken.
    QProcess third;
    // Here --password is given for an existing account and replaces the stored one. Port 0 lets
    // the system pick a free port, so the address is again read from the output.
    const Started three = startProgram(third, {"--data", data, "--seed-account", "carol", "--password", "new-secret",
                                               "--http-port", "0"});
    QVERIFY(three.ready);
    QVERIFY(!signIn(three.lines.value("http"), "new-secret").isEmpty());
    // An empty token shows that the old password is refused.
    QVERIFY(signIn(three.lines.value("http"), password).isEmpty());
    stopProgram(third);
}

// Without --data the program must end by itself with exit code 2 and name the option on standard
// error.
void TestProgram::refusesWithoutDataFolder()
{
    QProcess process;
    process.start(QStringLiteral(YELVO_EMULATOR_PROGRAM), {"--seed-account", "x"});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardError().contains("--data"));
}

void TestProgram::oneTimeTokenAndListing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString data = dir.path() + "/state";
    {
        // The store is filled directly, without the program. The inner block ends its life before
        // the program opens the same folder.
        yemu::Store store;
        QString why;
        QVERIFY2(store.open(data, &why), qPrintable(why));
        // The second account is there so that the listing can be seen to leave it out.
        for (const char *name : {"erin", "frank"}) {
            yemu::Account account;
            account.name = QLatin1String(name);
            QVERIFY(store.addAccount(account, QStringLiteral("pw")));
        }
        // One node takes the result of several calls in turn; its contents are not read here.
        yemu::Node node;
        QVERIFY(store.createDevice("erin", "Desk", "PC", QString(), QString(), &node));
        QVERIFY(store.createMountpoint("erin", "Desk", "Docs", &node));
        // The folder Notes was not created beforehand, yet adding the file below it must succeed.
        QVERIFY(store.addRevision("erin", {"erin", "Desk", "Docs", "Notes", "a b.txt"},
                                  "0123456789abcdef0123456789abcdef", 1234, 1, 2, &node, &why, "Desk"));
        QVERIFY(store.createDevice("frank", "Other", "PC", QString(), QString(), &node));
    }

    // The seeded account gets a one-time token for unattended set-up.
    QProcess serving;
    const Started started = startProgram(serving, {"--data", data, "--seed-account", "erin", "--one-time-token"});
    QVERIFY(started.ready);
    QVERIFY(started.lines.value("one-time-token").size() >= 16);

    // The listing reads the state beside the serving program: one account only.
    QProcess list;
    // This is a second process on the same folder while the first still serves, and it needs no
    // admin key.
    list.start(QStringLiteral(YELVO_EMULATOR_PROGRAM), {"--data", data, "--list", "erin"});
    QVERIFY(list.waitForFinished(10000));
    QCOMPARE(list.exitCode(), 0);
    const QByteArray out = list.readAllStandardOutput();
    // Spacing is part of the expected text: checksum, padded size, two spaces, then the path with
    // its blank unescaped.
    QVERIFY2(out.contains("0123456789abcdef0123456789abcdef         1234  /erin/Desk/Docs/Notes/a b.txt\n"),
             out.constData());
    // Folders are told from files by the slash at the end.
    QVERIFY(out.contains("  /erin/Desk/Docs/\n"));
    QVERIFY(!out.contains("/frank"));
    stopProgram(serving);

    QProcess unknown;
    unknown.start(QStringLiteral(YELVO_EMULATOR_PROGRAM), {"--data", data, "--list", "nobody"});
    QVERIFY(unknown.waitForFinished(10000));
    // Exit code 1 stands for a request that was understood but failed, here for an unknown
    // account. Misused options, such as a one-time token without a seeded account below, give 2.
    QCOMPARE(unknown.exitCode(), 1);
    QProcess withoutSeed;
    withoutSeed.start(QStringLiteral(YELVO_EMULATOR_PROGRAM), {"--data", data, "--one-time-token"});
    QVERIFY(withoutSeed.waitForFinished(10000));
    QCOMPARE(withoutSeed.exitCode(), 2);
}

// Runs the program in two roles: one process serves, and short-lived ones change erin's sync area
// through its admin address. The result is then read back over HTTP as a client would see it.
void TestProgram::otherDeviceFromTheCommandLine()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString data = dir.path() + "/state";
    QProcess serving;
    const Started started = startProgram(serving, {"--data", data, "--seed-account", "erin", "--password", "pw",
                                                   "--seed-member", "frank"});
    QVERIFY(started.ready);
    QCOMPARE(started.lines.value("member"), QStringLiteral("frank"));
    // No password was given for the member, so one is made up and printed.
    QVERIFY(started.lines.value("member-password").size() >= 12);
    QVERIFY(started.lines.value("settings").contains("hosts/fileService=127.0.0.1:"));
    QFile content(dir.path() + "/note.txt");
    QVERIFY(content.open(QIODevice::WriteOnly));
    content.write("from the phone");
    // Closing writes the buffered text to disk before another process reads the file.
    content.close();

    // Each command changes erin's sync area on the serving program as her phone.
    const auto run = [&](const QStringList &command, const QByteArray &key) {
        QProcess admin;
        // Setting an environment replaces the inherited one entirely, so the key is added to a
        // copy of the system's; the child may need the rest to start.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("YELVO_EMULATOR_KEY", QString::fromLatin1(key));
        admin.setProcessEnvironment(env);
        // The command follows the fixed options, so {"mkdir", "Docs"} ends the argument list as:
        // --as-device Phone mkdir Docs.
        admin.start(QStringLiteral(YELVO_EMULATOR_PROGRAM),
                    QStringList{"--admin", started.lines.value("http"), "--user", "erin", "--as-device", "Phone"}
                        + command);
        // -1 differs from the codes 0, 1 and 2 expected below, so a hanging command fails its
        // check.
        if (!admin.waitForFinished(20000))
            return -1;
        return admin.exitCode();
    };
    const QByteArray key = started.lines.value("admin-key").toLatin1();
    // These steps build on one another: two files are put, one is renamed and the other removed,
    // which leaves b.txt alone in Docs.
    QCOMPARE(run({"mkdir", "Docs"}, key), 0);
    QCOMPARE(run({"put", "Docs/a.txt", content.fileName()}, key), 0);
    QCOMPARE(run({"put", "Docs/gone.txt", content.fileName()}, key), 0);
    // The source is relative to the sync area while the target is a full path from the account
    // name down; both forms must work.
    QCOMPARE(run({"mv", "Docs/a.txt", "/erin/Yelvo/Sync/Docs/b.txt"}, key), 0);
    QCOMPARE(run({"rm", "Docs/gone.txt"}, key), 0);
    // Refused: a wrong key, a path that climbs out, a change the program does not know, no device.
    QCOMPARE(run({"mkdir", "Other"}, "wrong"), 1);
    QCOMPARE(run({"mkdir", "../../frank/Yelvo/Sync/x"}, key), 1);
    // An unknown command gives 2 even with the right key, unlike the refusals above.
    QCOMPARE(run({"chmod", "Docs"}, key), 2);

    // A client's listing of the sync area shows what the phone did.
    const Exchange signedIn = exchange(
        "POST", QUrl(started.lines.value("http") + "/auth/realms/yelvocloud/protocol/openid-connect/token"),
        "grant_type=password&client_id=desktop&client_secret=5d0f3a7c-94be-4c21-8f6e-2b7a91c4e0d8"
        "&username=erin&password=pw");
    // The request is written out because signIn is fixed to carol.
    const QString access = signedIn.json().value("access_token").toString();
    QVERIFY(!access.isEmpty());
    const Exchange listing = exchange(
        "GET", QUrl(started.lines.value("http") + "/yfs/erin/Yelvo/Sync?mode=liststream"), {}, {bearer(access)});
    QCOMPARE(listing.status, 200);
    // The file sits one folder below the one asked for, so the listing must reach into subfolders.
    // Its paths begin at /Sync, without the account name.
    QVERIFY2(listing.body.contains("<path>/Sync/Docs</path><filename>b.txt</filename>"), listing.body.constData());
    // The old name must be gone after the move; a copy that kept it would fail here.
    QVERIFY(!listing.body.contains("a.txt"));
    QVERIFY(!listing.body.contains("gone.txt"));
    QVERIFY(!listing.body.contains("frank"));
    stopProgram(serving);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
