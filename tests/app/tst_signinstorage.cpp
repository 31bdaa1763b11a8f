/*
 * Checks a store that keeps each sign-in value twice, in the settings' user values and in a file
 * named after the key in the db folder, and that picks one copy when the two differ. The cases
 * write through the store, then inspect or alter one copy behind its back and read again. They
 * share one settings object, and completing the set-up is never undone, so the case that needs it
 * incomplete must run before the one that completes it. The last case goes through the encrypting
 * Store on top.
 */
#include "signinstorage.h"
#include "ywsettings.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class TestSignInStorage : public QObject
{
    Q_OBJECT

private slots:
    void writeKeepsBothCopiesPrivately();
    void mismatchBeforeSetupAnswersSettings();
    void mismatchAfterSetupAlternates();
    void keysStayInsideTheFolder();
    void userNameComesFromSettings();
    void signInValuesAreStoredEncrypted();

private:
    static QString mirror(const QString &key) { return YWSettings::instance()->appDir() + "/db/" + key; }
    // Changes the file alone and leaves the settings copy as written, which is how the mismatch
    // cases make the two differ.
    static void overwriteMirror(const QString &key, const QByteArray &bytes)
    {
        QFile file(mirror(key));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
};

void TestSignInStorage::writeKeepsBothCopiesPrivately()
{
    signinstorage::write("abc123", "secret-bytes");
    QCOMPARE(YWSettings::instance()->userValue("abc123"), QByteArray("secret-bytes"));
    QFile file(mirror("abc123"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("secret-bytes"));
    // Masks out the owner's bits and expects nothing left: mode 0600 passes, 0640 does not.
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                   | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    QCOMPARE(QFileInfo(YWSettings::instance()->appDir() + "/db").permissions()
                 & (QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());

    // A shorter value truncates the older mirror.
    signinstorage::write("abc123", "s");
    // Rereads through the handle opened above, so the file must have been rewritten in place.
    // Without truncation, "s" laid over "secret-bytes" would still read "secret-bytes".
    QVERIFY(file.seek(0));
    QCOMPARE(file.readAll(), QByteArray("s"));
    QCOMPARE(signinstorage::read("abc123"), QByteArray("s"));
}

void TestSignInStorage::mismatchBeforeSetupAnswersSettings()
{
    QVERIFY(!YWSettings::instance()->isSetupCompleted());
    signinstorage::write("k1", "settings-copy");
    overwriteMirror("k1", "file-copy");
    QCOMPARE(signinstorage::read("k1"), QByteArray("settings-copy"));
    // Read twice to show that the answer does not alternate before the set-up is complete.
    QCOMPARE(signinstorage::read("k1"), QByteArray("settings-copy"));
}

void TestSignInStorage::mismatchAfterSetupAlternates()
{
    YWSettings::instance()->setupCompleted();
    QVERIFY(YWSettings::instance()->isSetupCompleted());
    signinstorage::write("k2", "settings-copy");
    QCOMPARE(signinstorage::read("k2"), QByteArray("settings-copy")); // equal copies
    overwriteMirror("k2", "file-copy");
    // From here differing copies take turns, settings first; the read of equal copies above did
    // not use up a turn.
    QCOMPARE(signinstorage::read("k2"), QByteArray("settings-copy"));
    QCOMPARE(signinstorage::read("k2"), QByteArray("file-copy"));
    QCOMPARE(signinstorage::read("k2"), QByteArray("settings-copy"));
    // The file's turn would be next, but with the file gone the settings copy answers again.
    QFile::remove(mirror("k2"));
    QCOMPARE(signinstorage::read("k2"), QByteArray("settings-copy"));
}

void TestSignInStorage::keysStayInsideTheFolder()
{
    signinstorage::write("../escape", "x");
    // Joined to the db folder, "../escape" would resolve to this path, one level up.
    QVERIFY(!QFile::exists(YWSettings::instance()->appDir() + "/escape"));
    QCOMPARE(signinstorage::read("../escape"), QByteArray("x")); // the settings copy still serves
}

void TestSignInStorage::userNameComesFromSettings()
{
    YWSettings::instance()->setUname("alice@example.com");
    QCOMPARE(signinstorage::userName(), QString("alice@example.com"));
}

void TestSignInStorage::signInValuesAreStoredEncrypted()
{
    signinstorage::Store store;
    const QByteArray token = "{\"access_token\":\"very-secret\"}";
    store.writer()("yauth.token", token);
    QCOMPARE(store.reader()("yauth.token"), token);

    // Nothing readable lands in the settings or in the db folder.
    const QDir db(YWSettings::instance()->appDir() + "/db");
    QVERIFY(!db.entryList(QDir::Files).isEmpty());
    // A file's name is also its key in the settings, so one loop covers both copies, including
    // those left by earlier cases.
    for (const QString &name : db.entryList(QDir::Files)) {
        QFile file(db.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains("very-secret"), qPrintable(name));
        QVERIFY(!YWSettings::instance()->userValue(name).contains("very-secret"));
    }
    // The plain key must not show up as a file name either.
    QVERIFY(!db.entryList(QDir::Files).contains("yauth.token"));
}

QTEST_MAIN(TestSignInStorage)
#include "tst_signinstorage.moc"
