/*
 * Prepares and judges runs of a client against an emulator of its service. A test gets the
 * emulator in its own process or as a child program, lays out a folder tree whose settings come
 * from the emulator's settings line, and can register the client through the unattended set-up.
 * Afterwards it compares the MD5s in the store with those it expects and checks the SQLite files
 * left behind. The steps that prepare a run hand back a reason as text when they fail.
 */
#include "clientfixture.h"
#include "emulator.h"

#include "filefixtures.h"
#include "store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace testsupport {

// A linear congruential generator that wraps modulo 2^32. Only the top byte of each state is used,
// because the low bits of such a generator repeat after short periods.
QByteArray noise(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed;
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QString clientSettingsFile(const QString &root)
{
    return root + QStringLiteral("/config/Yelvo/YelvoWorld.conf");
}

QString clientAppData(const QString &root)
{
    return root + QStringLiteral("/data/Yelvo/YelvoWorld");
}

bool makeClientTree(const QString &root, const QString &settingsLine, QString *why)
{
    for (const char *sub : {"home", "config/Yelvo", "data", "cache", "tmp", "runtime"}) {
        if (!QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub))) {
            *why = QStringLiteral("cannot make %1/%2").arg(root, QLatin1String(sub));
            return false;
        }
    }
    // Qt expects a runtime folder that its owner alone can enter, and warns about wider rights.
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The deployment points the client at the emulator.
    QSettings settings(clientSettingsFile(root), QSettings::IniFormat);
    // Splits at spaces, then at the first '=' only, so "url=a=b" gives the key "url" and the value
    // "a=b". A value must not contain a space.
    for (const QString &pair : settingsLine.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        settings.setValue(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    // QSettings writes lazily; sync() forces the file out now, so that status() can report a
    // failed write and a client started next finds the settings.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        *why = QStringLiteral("cannot write %1").arg(clientSettingsFile(root));
        return false;
    }
    return true;
}

std::unique_ptr<yemu::Emulator> startEmulator(const QString &dataDir, QString *why, bool https)
{
    yemu::Options options;
    options.dataDir = dataDir;
    options.https = https;
    auto emulator = std::make_unique<yemu::Emulator>(options);
    if (!emulator->start(why))
        return nullptr;
    yemu::Account details;
    details.email = QStringLiteral("alice@example.org");
    if (!emulator->addAccount(QStringLiteral("alice"), QStringLiteral("alice-password"), details)) {
        *why = QStringLiteral("the emulator did not take the account");
        return nullptr;
    }
    return emulator;
}

QString serviceMd5(yemu::Emulator &emulator, const QString &path)
{
    QString out;
    // The MD5 is copied out inside the callback, so no node or revision is used after withStore()
    // returns. A deleted node, or one without a current revision, leaves the result empty.
    emulator.withStore([&](yemu::Store &store) {
        const auto node = store.node(path);
        if (node && !node->deleted && node->current())
            out = node->current()->md5;
    });
    return out;
}

QByteArray clientLog(const QString &root, const QStringList &outputs)
{
    QByteArray log;
    for (const QString &output : outputs)
        log += readFile(output);
    // Looks directly in the log folder, not below it, and in no guaranteed order.
    QDirIterator it(clientAppData(root) + QStringLiteral("/log"), {QStringLiteral("*.log")}, QDir::Files);
    while (it.hasNext())
        log += readFile(it.next());
    return log;
}

QString startEmulatorProgram(QProcess &process, const QString &program, const QString &dataDir,
                             const QString &user, const QString &password, QString *settings, QString *token)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, {QStringLiteral("--data"), dataDir, QStringLiteral("--seed-account"), user,
                            QStringLiteral("--password"), password, QStringLiteral("--one-time-token")});
    if (!process.waitForStarted(30000))
        return QStringLiteral("the emulator did not start: %1").arg(process.errorString());
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    // Ends on the ready line, when the program exits or after about 60 seconds. Output is gathered
    // across reads because a line can arrive in pieces. The newlines in the marker make it match a
    // whole line that follows an earlier one.
    while (!output.contains("\nready\n") && process.state() == QProcess::Running && timer.elapsed() < 60000) {
        process.waitForReadyRead(500);
        output += process.readAll();
    }
    if (!output.contains("\nready\n"))
        return QStringLiteral("the emulator did not get ready: %1").arg(QString::fromUtf8(output));
    // The numbers 10 and 16 are the lengths of the two prefixes. A prefix that does not turn up
    // leaves its output argument untouched, and the call still succeeds.
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("settings: "))
            *settings = QString::fromUtf8(line.mid(10));
        else if (line.startsWith("one-time-token: "))
            *token = QString::fromUtf8(line.mid(16));
    }
    return QString();
}

QString runAutoSetup(const QString &program, const QString &root, const QString &user, const QString &token,
                     const QString &device, const QStringList &folders)
{
    const QJsonObject config{{QStringLiteral("username"), user},
                             {QStringLiteral("email"), user + QStringLiteral("@example.org")},
                             {QStringLiteral("one-time-token"), token},
                             {QStringLiteral("device-name"), device},
                             {QStringLiteral("default-folders"), QJsonArray::fromStringList(folders)}};
    QProcess setup;
    setup.setProcessEnvironment(isolatedEnvironment(root));
    setup.setProcessChannelMode(QProcess::MergedChannels);
    setup.start(program, {QStringLiteral("--autosetup"), QStringLiteral("-")});
    if (!setup.waitForStarted(30000))
        return QStringLiteral("the set-up did not start: %1").arg(setup.errorString());
    // Base64 keeps the JSON on a single ASCII line, ended by the newline; closing the channel then
    // gives the program its end of input.
    setup.write(QJsonDocument(config).toJson(QJsonDocument::Compact).toBase64() + '\n');
    setup.closeWriteChannel();
    if (!setup.waitForFinished(120000)) {
        // The wait after kill() collects the child before the QProcess is destroyed.
        setup.kill();
        setup.waitForFinished(10000);
        return QStringLiteral("the set-up did not end within two minutes");
    }
    if (setup.exitStatus() != QProcess::NormalExit || setup.exitCode() != 0) {
        return QStringLiteral("the set-up ended with status %1: %2")
            .arg(setup.exitCode())
            .arg(QString::fromUtf8(setup.readAll().right(3000)));
    }
    return QString();
}

QStringList serviceDifferences(yemu::Store &store, const QString &deviceRoot, const QMap<QString, QByteArray> &expected)
{
    QMap<QString, QByteArray> stored;
    for (const yemu::Node &node : store.descendants(deviceRoot)) {
        if (node.kind != yemu::NodeKind::File || node.deleted)
            continue;
        const yemu::Revision *current = node.current();
        // Cuts off the device root and its slash: with "/alice/Yelvo/Sync" (17 characters),
        // mid(18) turns "/alice/Yelvo/Sync/a.txt" into "a.txt", so deviceRoot must not end in a
        // slash. A file without a current revision gets an empty MD5 and thus shows up as other
        // contents, not as missing.
        stored.insert(node.path.mid(deviceRoot.size() + 1), current ? current->md5.toLatin1() : QByteArray());
    }
    QStringList out;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!stored.contains(it.key()))
            out << QStringLiteral("missing: ") + it.key();
        else if (stored.value(it.key()) != it.value())
            out << QStringLiteral("other contents: %1 (%2, expected %3)")
                       .arg(it.key(), QString::fromLatin1(stored.value(it.key())), QString::fromLatin1(it.value()));
    }
    // The second pass finds the extra files. Both maps are sorted by path, so the same differences
    // give the same list.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (!expected.contains(it.key()))
            out << QStringLiteral("not expected: ") + it.key();
    }
    return out;
}

QStringList sqliteIntegrityFailures(const QString &folder, int *checked)
{
    QStringList failures;
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // The header is 15 characters and a zero byte; the explicit length keeps that byte in the
        // comparison. Files that are shorter or cannot be opened are skipped and not counted.
        if (!file.open(QIODevice::ReadOnly) || file.read(16) != QByteArray("SQLite format 3\0", 16))
            continue;
        file.close();
        ++count;
        const QString connection = QStringLiteral("integrity-check-%1").arg(count);
        {
            // The inner block destroys db and query before removeDatabase(), which needs the
            // connection to be out of use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(path);
            if (!db.open()) {
                failures << QStringLiteral("%1: cannot open: %2").arg(path, db.lastError().text());
            } else {
                QSqlQuery query(db);
                QStringList answer;
                if (!query.exec(QStringLiteral("PRAGMA integrity_check")))
                    answer << query.lastError().text();
                while (query.next())
                    answer << query.value(0).toString();
                // An intact database answers with the single row "ok". Anything else counts as a
                // failure, including no row at all or the error text of a failed exec(), after
                // which next() returns false.
                if (answer != QStringList{QStringLiteral("ok")})
                    failures << QStringLiteral("%1: %2").arg(path, answer.join(QLatin1String("; ")));
                query.finish();
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(connection);
    }
    if (checked)
        *checked = count;
    return failures;
}

} // namespace testsupport
