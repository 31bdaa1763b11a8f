/*
 * Checks how a device name, a mount point and a local root folder are turned into a remote root,
 * and how local paths below that folder map to remote ones. The rows of paths_data cover ordinary
 * folders, a drive root and an empty mount point. The other slots cover an empty record, the meta
 * type registration and names in decomposed Unicode form.
 */
#include "serverpath.h"
#include "yftpmetatypes.h"

#include <QtTest>

class TestServerPath : public QObject
{
    Q_OBJECT

private slots:
    void paths_data();
    void paths();
    void emptyRecord();
    void normalisation();
};

void TestServerPath::paths_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("mountpoint");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("remoteRoot");
    QTest::addColumn<QString>("remote");
    QTest::newRow("file below")
        << "Laptop" << "Documents" << "C:/Users/me/Documents" << "C:/Users/me/Documents/a/b.txt"
        << "/Laptop/Documents" << "/Laptop/Documents/a/b.txt";
    QTest::newRow("the root itself")
        << "Laptop" << "Documents" << "C:/Users/me/Documents" << "C:/Users/me/Documents"
        << "/Laptop/Documents" << "/Laptop/Documents";
    // The mount point loses its trailing slash, and the local root already ends in one, so the
    // rest "dir/f.txt" must still be joined with exactly one slash.
    QTest::newRow("drive root")
        << "Laptop" << "C:/" << "C:/" << "C:/dir/f.txt" << "/Laptop/C:" << "/Laptop/C:/dir/f.txt";
    // An empty mount point adds no segment; the result is /Laptop/x and not /Laptop//x.
    QTest::newRow("no mount point")
        << "Laptop" << "" << "/home/me/Sync" << "/home/me/Sync/x" << "/Laptop" << "/Laptop/x";
    QTest::newRow("linux folder")
        << "desk" << "Pictures" << "/home/me/Pictures" << "/home/me/Pictures/2020/a.jpg"
        << "/desk/Pictures" << "/desk/Pictures/2020/a.jpg";
}

void TestServerPath::paths()
{
    QFETCH(QString, device);
    QFETCH(QString, mountpoint);
    QFETCH(QString, root);
    QFETCH(QString, local);
    QFETCH(QString, remoteRoot);
    QFETCH(QString, remote);
    const ServerPath path(device, mountpoint, root);
    QCOMPARE(path.remoteRoot(), remoteRoot);
    QCOMPARE(path.toRemotePath(local), remote);
    QVERIFY(path.contains(local));
    // The constructor takes three values only; the other fields must start out empty.
    QVERIFY(path.display_name.isEmpty() && path.device_type.isEmpty() && path.client_id.isEmpty());
}

void TestServerPath::emptyRecord()
{
    const ServerPath path{QString(), QString(), QString()};
    QCOMPARE(path.remoteRoot(), QStringLiteral("/"));
    QVERIFY(path.local_root.isEmpty());
    ServerPath copy;
    // Changing the copy afterwards must leave the source as it was.
    copy = path;
    copy.display_name = "My laptop";
    QVERIFY(path.display_name.isEmpty());
    QCOMPARE(copy.remoteRoot(), QStringLiteral("/"));

    // QMetaType::type looks a name up at run time and gives UnknownType until it is registered, so
    // this call has to come first.
    Yftp::registerClientMetaTypes();
    QVERIFY(QMetaType::type("ServerPath") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("YelvoLinks") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("YToken") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("Yftp::FileMetaData") != QMetaType::UnknownType);
}

void TestServerPath::normalisation()
{
    // "é" written as e + combining acute accent, against a root in composed form.
    const QString decomposed = QStringLiteral("/home/me/Caf") + QChar('e') + QChar(0x0301);
    const QString composed = QStringLiteral("/home/me/Caf") + QChar(0x00e9);
    const ServerPath path(QStringLiteral("Lapto") + QChar('p'), QStringLiteral("Caf") + QChar('e') + QChar(0x0301), composed);
    QCOMPARE(path.mountpoint, QStringLiteral("Caf") + QChar(0x00e9));
    // The decomposed folder has 14 UTF-16 units and the composed root 13. Cutting by the root's
    // length before composing would leave the accent at the start of the rest.
    QCOMPARE(path.toRemotePath(decomposed + "/x"), QStringLiteral("/Laptop/Caf") + QChar(0x00e9) + "/x");
    QCOMPARE(path.toRemotePath(decomposed), path.remoteRoot());
    QVERIFY(path.contains(decomposed + "/x"));
    // The root ends in the single character é, so a path that only shares "Caf" with it is
    // outside.
    QVERIFY(!path.contains("/home/me/Cafeteria"));
}

QTEST_GUILESS_MAIN(TestServerPath)
#include "tst_serverpath.moc"
