/*
 * Tests the RSA encryption of stored values at three levels: crypton for one block, yauth_crypto
 * for values cut into several blocks, and the key/value store on top, which saves through read and
 * write functions supplied by the caller. The tests back that store with a hash in memory or with
 * files in a folder. For the test across processes the program starts itself again with --child,
 * and main() then runs one store command instead of the tests. Tests that write files need
 * YELVO_TEST_ROOT to name their folder.
 */
#include "credentialkeys.h"
#include "crypton.h"
#include "obfuscator.h"
#include "yauthcrypto.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSettings>
#include <QtTest>

using Obfuscator = yauth::obfuscator<yauth::yauth_crypto>;

namespace {

// An obfuscator whose entries are files in one folder.
struct FileStore
{
    // Must exist before the first write, because QFile creates files but not folders.
    QString folder;
    // The function holds its own copy of the folder name, so it stays valid after the FileStore is
    // gone. A file that cannot be opened reads as empty, just like an entry that was never stored.
    Obfuscator::ReadFunc reader() const
    {
        return [folder = folder](const QString &name) {
            QFile file(folder + QLatin1Char('/') + name);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
    }
    // WriteOnly empties an existing file first, so a shorter value leaves no remains of a longer
    // one.
    Obfuscator::WriteFunc writer() const
    {
        return [folder = folder](const QString &name, const QByteArray &bytes) {
            QFile file(folder + QLatin1Char('/') + name);
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes);
        };
    }
};

// value() gives an empty string for an argument that is not there, so a call without a command
// ends in exit code 2, which runChild() reports as a failure.
int childMain(const QStringList &arguments)
{
    // --child <folder> set <key> <value> | get <key>
    yauth::yauth_crypto crypto;
    FileStore store{arguments.value(0)};
    Obfuscator obfuscator(&crypto, store.reader(), store.writer());
    if (arguments.value(1) == QLatin1String("set")) {
        obfuscator.set(arguments.value(2), arguments.value(3).toUtf8());
        return 0;
    }
    if (arguments.value(1) == QLatin1String("get")) {
        // Only the value may be printed, since the parent compares the complete output. The
        // temporary stream flushes when it is destroyed at the end of this statement.
        QTextStream(stdout) << obfuscator.get(arguments.value(2));
        return 0;
    }
    return 2;
}

// Runs this same program in child mode and returns what it printed. A timeout or a non-zero exit
// code gives a marker text instead, which equals none of the expected outputs, so the caller's
// comparison fails.
QByteArray runChild(const QStringList &arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child")} + arguments);
    if (!child.waitForFinished(20000) || child.exitCode() != 0)
        return "<child failed>";
    return child.readAllStandardOutput();
}

} // namespace

class TestCrypton : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void zeroByteEndsPiece();
    void entryNames();
    void partialBlockReadsAsNothing();
    void singleBlock();
    void tooLongForOneBlock();
    void missingKeys();
    void keysFromSettings();
    void acrossProcesses();

private:
    // The store behind roundTrip(), emptied at the start of each row so that the entry count stays
    // 1.
    QHash<QString, QByteArray> m_entries;
};

// A non-empty value takes length / 200 + 1 blocks of 256 bytes: 199 gives one, 200 already gives
// two, and 1000 gives six, or 1536 bytes. An empty value is stored as no bytes at all.
void TestCrypton::roundTrip_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("storedLength");
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("1") << 1 << 256;
    QTest::newRow("199") << 199 << 256;
    QTest::newRow("200") << 200 << 512;
    QTest::newRow("201") << 201 << 512;
    QTest::newRow("400") << 400 << 768;
    QTest::newRow("1000") << 1000 << 1536;
}

void TestCrypton::roundTrip()
{
    QFETCH(int, length);
    QFETCH(int, storedLength);
    QByteArray value(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        value[i] = char('a' + i % 26);

    yauth::yauth_crypto crypto;
    m_entries.clear();
    Obfuscator obfuscator(
        &crypto, [this](const QString &name) { return m_entries.value(name); },
        [this](const QString &name, const QByteArray &bytes) { m_entries.insert(name, bytes); });
    obfuscator.set(QStringLiteral("token"), value);
    // Holds for the empty value too: an entry is written, with nothing in it.
    QCOMPARE(m_entries.size(), 1);
    const QByteArray stored = m_entries.begin().value();
    QCOMPARE(stored.size(), storedLength);
    // Looks for the start of the plain text in the stored bytes. Shorter values are left out
    // because one or two bytes could turn up there by chance.
    if (length >= 8)
        QVERIFY(!stored.contains(value.left(8)));
    QCOMPARE(obfuscator.get(QStringLiteral("token")), value);
    // Encryption is randomised: the same value never gives the same bytes twice.
    if (length > 0)
        QVERIFY(crypto.encryptBlocks(value) != stored);
}

void TestCrypton::zeroByteEndsPiece()
{
    yauth::yauth_crypto crypto;
    // The length is given because the constructor would otherwise stop at the zero byte and the
    // test would encrypt only "abc".
    const QByteArray value = QByteArray("abc\0def", 7);
    QCOMPARE(crypto.decryptBlocks(crypto.encryptBlocks(value)), QByteArray("abc"));
    // Only the piece that holds the zero byte is cut; the next piece is kept.
    QByteArray twoPieces(200, 'x');
    twoPieces[10] = '\0';
    twoPieces += "tail";
    // The 204 bytes are split into 200 and 4. The first piece ends at index 10 and gives ten x's,
    // the second gives "tail" in full.
    QCOMPARE(crypto.decryptBlocks(crypto.encryptBlocks(twoPieces)), QByteArray(10, 'x') + "tail");
}

void TestCrypton::entryNames()
{
    yauth::yauth_crypto crypto;
    QHash<QString, QByteArray> entries;
    Obfuscator obfuscator(
        &crypto, [&](const QString &name) { return entries.value(name); },
        [&](const QString &name, const QByteArray &bytes) { entries.insert(name, bytes); });
    obfuscator.set(QStringLiteral("refresh_token"), "value");
    // Entries are filed under the SHA-1 of the key in lower-case hex, 20 bytes and so 40
    // characters, never under the key itself.
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash("refresh_token", QCryptographicHash::Sha1).toHex());
    QCOMPARE(entries.keys(), QStringList{expected});
    QCOMPARE(expected.size(), 40);
    QCOMPARE(obfuscator.get(QStringLiteral("never stored")), QByteArray());
    // write() and read() reach the same entry as set() and get(): the count stays at 1 and the new
    // value replaces the old.
    obfuscator.write(QStringLiteral("refresh_token"), "other");
    QCOMPARE(entries.size(), 1);
    QCOMPARE(obfuscator.read(QStringLiteral("refresh_token")), QByteArray("other"));
}

void TestCrypton::partialBlockReadsAsNothing()
{
    yauth::yauth_crypto crypto;
    const QByteArray stored = crypto.encryptBlocks(QByteArray(250, 'q'));
    QCOMPARE(stored.size(), 512);
    // Of these 356 bytes only the first 256 form a whole block, which holds the first 200
    // characters; the remaining 100 bytes are ignored.
    QCOMPARE(crypto.decryptBlocks(stored.left(256 + 100)), QByteArray(200, 'q'));
    QCOMPARE(crypto.decryptBlocks(QByteArray(100, 'z')), QByteArray());
    // A damaged block reads as empty, like a missing entry.
    QByteArray damaged = stored.left(256);
    // XOR with a non-zero value is certain to change the byte, whatever the random encryption
    // produced.
    damaged[0] = char(damaged[0] ^ 0x55);
    QCOMPARE(crypto.decryptBlocks(damaged), QByteArray());
}

void TestCrypton::singleBlock()
{
    yauth::crypton keys;
    QVERIFY(keys.loadPublicKey());
    QVERIFY(keys.loadPrivateKey());
    const QByteArray block = keys.encrypt("password");
    QCOMPARE(block.size(), 256);
    QCOMPARE(keys.decrypt(block), QByteArray("password"));
    // Without a key both static functions return an empty result.
    QCOMPARE(yauth::crypton::rsaEncrypt("x", nullptr), QByteArray());
    QCOMPARE(yauth::crypton::rsaDecrypt(block, nullptr), QByteArray());
}

void TestCrypton::tooLongForOneBlock()
{
    yauth::crypton keys;
    // An expected message that is not logged also fails the test. The text must match exactly; for
    // 300 bytes of input it says 301.
    QTest::ignoreMessage(QtCriticalMsg, "Message too long 301 256");
    QCOMPARE(keys.encrypt(QByteArray(300, 'a')), QByteArray());
}

void TestCrypton::missingKeys()
{
    yauth::KeySource source = yauth::KeySource::defaults();
    source.publicKeyFile = QStringLiteral("/nonexistent/public.key");
    source.privateKeyFile = QStringLiteral("/nonexistent/private.key");
    yauth::crypton keys(source);
    QTest::ignoreMessage(QtCriticalMsg, "Can not find RSA public key resource");
    QTest::ignoreMessage(QtCriticalMsg, "Unable to load RSA public key");
    // No load call comes first: encrypt() and decrypt() fetch their key when needed, and a failed
    // load gives an empty result with two messages.
    QCOMPARE(keys.encrypt("x"), QByteArray());
    QTest::ignoreMessage(QtCriticalMsg, "Can not find RSA private key resource");
    QTest::ignoreMessage(QtCriticalMsg, "Unable to load RSA private key");
    QCOMPARE(keys.decrypt(QByteArray(256, 'x')), QByteArray());

    yauth::KeySource wrongPass = yauth::KeySource::defaults();
    // The field holds base64, so the wrong passphrase is encoded too. The key file is still the
    // default one and is found, so the failure comes later, when the PEM is parsed.
    wrongPass.passphraseBase64 = QByteArray("wrong").toBase64();
    yauth::crypton locked(wrongPass);
    QTest::ignoreMessage(QtCriticalMsg, "Can not parse RSA private key PEM");
    QVERIFY(!locked.loadPrivateKey());
}

void TestCrypton::keysFromSettings()
{
    const yauth::KeySource defaults = yauth::KeySource::defaults();
    // Checked before any setting is written, to show that the defaults apply when nothing is
    // configured.
    QCOMPARE(configuredKeySource().publicKeyFile, defaults.publicKeyFile);

    // A deployment's own pair, named by the settings, replaces the built-in one.
    const QString folder = qEnvironmentVariable("YELVO_TEST_ROOT") + QStringLiteral("/keys");
    QVERIFY(QDir().mkpath(folder));
    // QFile::copy() does not overwrite, so the test root must not contain the key from an earlier
    // run.
    QVERIFY(QFile::copy(QStringLiteral(":/sec/public.key"), folder + QStringLiteral("/pub.pem")));
    {
        auto store = YWSettings::openBackingStore();
        store->setValue(QStringLiteral("security/publicKeyFile"), folder + QStringLiteral("/pub.pem"));
        store->setValue(QStringLiteral("security/privateKeyFile"), QStringLiteral("/nonexistent"));
        // The values have to be written out before configuredKeySource() reads the settings below.
        store->sync();
    }
    const yauth::KeySource configured = configuredKeySource();
    QCOMPARE(configured.publicKeyFile, folder + QStringLiteral("/pub.pem"));
    // Settings replace only the fields they name; the passphrase was not set and keeps its
    // default.
    QCOMPARE(configured.passphraseBase64, defaults.passphraseBase64);
    yauth::crypton keys(configured);
    QVERIFY(keys.loadPublicKey());
    QTest::ignoreMessage(QtCriticalMsg, "Can not find RSA private key resource");
    // A configured file that cannot be found is an error; the built-in private key is not used in
    // its place.
    QVERIFY(!keys.loadPrivateKey());
    // Removes the whole group, so that later readers of the settings get the defaults again.
    YWSettings::openBackingStore()->remove(QStringLiteral("security"));
}

void TestCrypton::acrossProcesses()
{
    const QString folder = qEnvironmentVariable("YELVO_TEST_ROOT") + QStringLiteral("/entries");
    QVERIFY(QDir().mkpath(folder));
    // The set command prints nothing, so an empty output also proves that the child succeeded, as
    // a failure would return the marker text.
    QCOMPARE(runChild({folder, QStringLiteral("set"), QStringLiteral("key"), QStringLiteral("written by a child")}),
             QByteArray());
    yauth::yauth_crypto crypto;
    FileStore store{folder};
    Obfuscator obfuscator(&crypto, store.reader(), store.writer());
    // The parent shares nothing with the child but the folder, so the stored bytes and the keys
    // each process loads for itself must be enough. The lines below check the opposite direction.
    QCOMPARE(obfuscator.get(QStringLiteral("key")), QByteArray("written by a child"));
    obfuscator.set(QStringLiteral("other"), "written by the parent");
    QCOMPARE(runChild({folder, QStringLiteral("get"), QStringLiteral("other")}), QByteArray("written by the parent"));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Child mode has to be recognised before QTest sees the arguments. mid(2) drops the program
    // name and --child, leaving the folder first, as childMain() expects.
    if (arguments.value(1) == QLatin1String("--child"))
        return childMain(arguments.mid(2));
    TestCrypton test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_crypton.moc"
