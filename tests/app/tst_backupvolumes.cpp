// What the real client deletes on the service when files seem gone. Backed-up
// folders on volumes that are not always there: a volume mounted below a
// backed-up folder, and a backed-up folder that is itself where a volume is
// mounted. The client is stopped, both volumes are unmounted (empty folders
// are left in their places, as after a reboot without the external drive),
// and the client starts again: nothing of theirs may be deleted on the
// service, the client says that the volumes are away, and once they are
// mounted again their new files go up and nothing is uploaded twice. And a
// scan that finds most of a folder gone deletes nothing until the user
// confirms, after a restart too.

#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"
#include "smallvolume.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kUser = QStringLiteral("alice");
constexpr int kWorkMs = 120000;

} // namespace

class TestBackupVolumes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void volumesAwayAtStartAreNotDeleted();
    void tooManyDeletionsWaitForTheUser();
    void heldDeletionsWaitAcrossARestart();

private:
    QString root() const { return m_tree->path(); }
    QString home() const { return root() + QStringLiteral("/home"); }
    QString output() const { return root() + QStringLiteral("/client.out"); }
    void put(const QString &absolute, const QString &relative, const QByteArray &bytes);
    QStringList differences();
    // Every node below the device's folder that the service holds as deleted.
    QStringList deletedOnService();
    // The service paths that hold more than one revision.
    QStringList uploadedTwice();
    QByteArray clientLog() const;
    void startClient();
    void stopClient();

    QTemporaryDir m_root;
    std::unique_ptr<QTemporaryDir> m_tree; // one client's tree for each test
    QString m_device;
    int m_clients = 0;
    std::unique_ptr<yemu::Emulator> m_emulator;
    QProcess m_client;
    QMap<QString, QByteArray> m_expected;
};

void TestBackupVolumes::initTestCase()
{
    QVERIFY(m_root.isValid());
    QString why;
    m_emulator = testsupport::startEmulator(m_root.path() + QStringLiteral("/emulator"), &why);
    QVERIFY2(m_emulator, qPrintable(why));
}

void TestBackupVolumes::init()
{
    m_tree = std::make_unique<QTemporaryDir>(m_root.filePath(QStringLiteral("clientXXXXXX")));
    QVERIFY(m_tree->isValid());
    m_device = QStringLiteral("Device%1").arg(++m_clients);
    m_expected.clear();
    QString why;
    QVERIFY2(testsupport::makeClientTree(root(), m_emulator->settingsLine(false), &why), qPrintable(why));
}

void TestBackupVolumes::cleanup()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.kill();
        m_client.waitForFinished(10000);
    }
}

void TestBackupVolumes::cleanupTestCase()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.kill();
        m_client.waitForFinished(10000);
    }
    if (m_emulator)
        m_emulator->stop();
}

void TestBackupVolumes::put(const QString &absolute, const QString &relative, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(absolute).path()));
    QVERIFY(testsupport::writeFile(absolute, bytes));
    m_expected.insert(relative, testsupport::md5Hex(bytes));
}

QStringList TestBackupVolumes::differences()
{
    QStringList out;
    m_emulator->withStore([&](yemu::Store &store) {
        out = testsupport::serviceDifferences(store, QStringLiteral("/%1/%2").arg(kUser, m_device), m_expected);
    });
    return out;
}

QStringList TestBackupVolumes::deletedOnService()
{
    QStringList out;
    m_emulator->withStore([&](yemu::Store &store) {
        for (const yemu::Node &node : store.descendants(QStringLiteral("/%1/%2").arg(kUser, m_device))) {
            if (node.deleted)
                out << node.path;
        }
    });
    return out;
}

QStringList TestBackupVolumes::uploadedTwice()
{
    QStringList out;
    m_emulator->withStore([&](yemu::Store &store) {
        for (const yemu::Node &node : store.descendants(QStringLiteral("/%1/%2").arg(kUser, m_device))) {
            if (node.kind == yemu::NodeKind::File && node.revisions.size() > 1)
                out << node.path;
        }
    });
    return out;
}

QByteArray TestBackupVolumes::clientLog() const
{
    return testsupport::clientLog(root(), {output()});
}

void TestBackupVolumes::startClient()
{
    m_client.setProcessEnvironment(testsupport::isolatedEnvironment(root()));
    m_client.setStandardOutputFile(output(), QIODevice::Append);
    m_client.setStandardErrorFile(output(), QIODevice::Append);
    m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    QVERIFY(m_client.waitForStarted(30000));
}

void TestBackupVolumes::stopClient()
{
    m_client.terminate();
    QVERIFY(m_client.waitForFinished(40000));
}

void TestBackupVolumes::volumesAwayAtStartAreNotDeleted()
{
    // A drive mounted below Documents, and a drive that is the Pictures folder.
    const QString usb = home() + QStringLiteral("/Documents/usb");
    const QString pictures = home() + QStringLiteral("/Pictures");
    testsupport::SmallVolume below(root() + QStringLiteral("/drive-below"), 8 * 1024 * 1024);
    if (!below.mounted())
        QSKIP(qPrintable(below.why() + QStringLiteral("; run as root to test unmounted volumes")));
    testsupport::SmallVolume whole(root() + QStringLiteral("/drive-whole"), 8 * 1024 * 1024);
    QVERIFY2(whole.mounted(), qPrintable(whole.why()));
    QVERIFY(below.bindTo(usb));
    QVERIFY(whole.bindTo(pictures));

    // Fewer entries on the drive below Documents than the bound on deletions
    // at once: that bound alone does not keep them.
    for (int i = 0; i < 12; ++i)
        put(home() + QStringLiteral("/Documents/report%1.txt").arg(i), QStringLiteral("Documents/report%1.txt").arg(i),
            "report " + QByteArray::number(i));
    for (int i = 0; i < 4; ++i)
        put(usb + QStringLiteral("/photos/p%1.jpg").arg(i), QStringLiteral("Documents/usb/photos/p%1.jpg").arg(i),
            testsupport::noise(4096 + i, quint32(i + 1)));
    for (int i = 0; i < 6; ++i)
        put(pictures + QStringLiteral("/album/a%1.png").arg(i), QStringLiteral("Pictures/album/a%1.png").arg(i),
            testsupport::noise(2048 + i, quint32(i + 100)));
    put(pictures + QStringLiteral("/top.png"), QStringLiteral("Pictures/top.png"), "top");

    const QString setup = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), root(), kUser,
                                                    m_emulator->createOneTimeToken(kUser), m_device,
                                                    {QStringLiteral("documents"), QStringLiteral("pictures")});
    QVERIFY2(setup.isEmpty(), qPrintable(setup));
    startClient();
    QTRY_VERIFY2_WITH_TIMEOUT(differences().isEmpty() || m_client.state() != QProcess::Running,
                              qPrintable(differences().join(QLatin1Char('\n'))), kWorkMs);
    QVERIFY2(differences().isEmpty(), clientLog().right(4000).constData());
    stopClient();

    // A reboot without the drives: their mount folders are empty.
    QVERIFY(below.unbind());
    QVERIFY(whole.unbind());
    QVERIFY(QDir(usb).isEmpty());
    QVERIFY(QDir(pictures).isEmpty());
    // Meanwhile new files: one beside the drive, one on each drive.
    put(home() + QStringLiteral("/Documents/later.txt"), QStringLiteral("Documents/later.txt"), "later");
    put(below.folder() + QStringLiteral("/photos/new.jpg"), QStringLiteral("Documents/usb/photos/new.jpg"), "new");
    put(whole.folder() + QStringLiteral("/album/new.png"), QStringLiteral("Pictures/album/new.png"), "new png");

    startClient();
    // Documents was scanned (its new file is up) and both volumes were
    // found away and said so.
    const QString laterPath = QStringLiteral("Documents/later.txt");
    const auto laterUp = [&] { return !differences().contains(QStringLiteral("missing: ") + laterPath); };
    const auto awayTold = [&] {
        const QByteArray log = clientLog();
        return log.contains(QFile::encodeName(usb) + " is not on its volume")
            && log.contains(QFile::encodeName(pictures) + " is not on its volume");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(laterUp() || m_client.state() != QProcess::Running, clientLog().right(4000).constData(),
                              kWorkMs);
    QVERIFY2(m_client.state() == QProcess::Running, clientLog().right(4000).constData());
    // A deletion would have gone out with the scan that found later.txt;
    // the service is asked a little later still.
    QTest::qWait(3000);
    QVERIFY2(deletedOnService().isEmpty(), qPrintable(deletedOnService().join(QLatin1Char('\n'))));
    QTRY_VERIFY2_WITH_TIMEOUT(awayTold(), clientLog().right(4000).constData(), 30000);
    const QStringList whileAway = differences();
    QCOMPARE(whileAway.size(), 2);
    QVERIFY(whileAway.contains(QStringLiteral("missing: Documents/usb/photos/new.jpg")));
    QVERIFY(whileAway.contains(QStringLiteral("missing: Pictures/album/new.png")));

    // The drives come back while the client runs: the backup goes on by
    // itself, with nothing lost and nothing uploaded twice.
    QVERIFY(below.bindTo(usb));
    QVERIFY(whole.bindTo(pictures));
    QTRY_VERIFY2_WITH_TIMEOUT(differences().isEmpty() || m_client.state() != QProcess::Running,
                              qPrintable(differences().join(QLatin1Char('\n'))), kWorkMs);
    QVERIFY2(differences().isEmpty(), clientLog().right(4000).constData());
    QVERIFY2(deletedOnService().isEmpty(), qPrintable(deletedOnService().join(QLatin1Char('\n'))));
    QVERIFY2(uploadedTwice().isEmpty(), qPrintable(uploadedTwice().join(QLatin1Char('\n'))));
    QVERIFY2(clientLog().contains("is back; it is backed up again"), clientLog().right(4000).constData());
    stopClient();
}

void TestBackupVolumes::tooManyDeletionsWaitForTheUser()
{
    for (int i = 0; i < 10; ++i)
        put(home() + QStringLiteral("/Documents/f%1.txt").arg(i), QStringLiteral("Documents/f%1.txt").arg(i),
            "file " + QByteArray::number(i));
    const QString setup = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), root(), kUser,
                                                    m_emulator->createOneTimeToken(kUser), m_device,
                                                    {QStringLiteral("documents")});
    QVERIFY2(setup.isEmpty(), qPrintable(setup));
    startClient();
    QTRY_VERIFY2_WITH_TIMEOUT(differences().isEmpty() || m_client.state() != QProcess::Running,
                              qPrintable(differences().join(QLatin1Char('\n'))), kWorkMs);
    QVERIFY2(differences().isEmpty(), clientLog().right(4000).constData());

    // Seven of ten gone at once: more than half, as when a disk is missing.
    QStringList gone;
    for (int i = 0; i < 7; ++i) {
        const QString relative = QStringLiteral("Documents/f%1.txt").arg(i);
        QVERIFY(QFile::remove(home() + QLatin1Char('/') + relative));
        gone << QStringLiteral("/%1/%2/%3").arg(kUser, m_device, relative);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(clientLog().contains("Not deleting 7 of the") || !deletedOnService().isEmpty()
                                  || m_client.state() != QProcess::Running,
                              clientLog().right(4000).constData(), kWorkMs);
    QTest::qWait(2000);
    QVERIFY2(deletedOnService().isEmpty(), qPrintable(deletedOnService().join(QLatin1Char('\n'))));
    QVERIFY2(m_client.state() == QProcess::Running, clientLog().right(4000).constData());

    // The user confirms through a second start of the program.
    QProcess confirm;
    confirm.setProcessEnvironment(testsupport::isolatedEnvironment(root()));
    confirm.setProcessChannelMode(QProcess::MergedChannels);
    confirm.start(QStringLiteral(YELVO_PATH), {QStringLiteral("--confirm-deletions"), QStringLiteral("backup")});
    QVERIFY(confirm.waitForFinished(30000));
    QVERIFY2(confirm.exitStatus() == QProcess::NormalExit && confirm.exitCode() == 0, confirm.readAll().constData());
    const auto deletedSorted = [&] {
        QStringList out = deletedOnService();
        out.sort();
        return out;
    };
    gone.sort();
    QTRY_VERIFY2_WITH_TIMEOUT(deletedSorted() == gone || m_client.state() != QProcess::Running,
                              qPrintable(deletedSorted().join(QLatin1Char('\n'))), kWorkMs);
    QCOMPARE(deletedSorted(), gone);
    QVERIFY2(clientLog().contains("as confirmed"), clientLog().right(4000).constData());
    stopClient();
}

// Deletions held for the user stay held when the client starts again, even
// when new files meanwhile bring them under the bound.
void TestBackupVolumes::heldDeletionsWaitAcrossARestart()
{
    for (int i = 0; i < 10; ++i)
        put(home() + QStringLiteral("/Documents/f%1.txt").arg(i), QStringLiteral("Documents/f%1.txt").arg(i),
            "file " + QByteArray::number(i));
    const QString setup = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), root(), kUser,
                                                    m_emulator->createOneTimeToken(kUser), m_device,
                                                    {QStringLiteral("documents")});
    QVERIFY2(setup.isEmpty(), qPrintable(setup));
    startClient();
    QTRY_VERIFY2_WITH_TIMEOUT(differences().isEmpty() || m_client.state() != QProcess::Running,
                              qPrintable(differences().join(QLatin1Char('\n'))), kWorkMs);
    QVERIFY2(differences().isEmpty(), clientLog().right(4000).constData());
    QStringList gone;
    for (int i = 0; i < 7; ++i) {
        const QString relative = QStringLiteral("Documents/f%1.txt").arg(i);
        QVERIFY(QFile::remove(home() + QLatin1Char('/') + relative));
        gone << QStringLiteral("/%1/%2/%3").arg(kUser, m_device, relative);
    }
    QTRY_VERIFY2_WITH_TIMEOUT(clientLog().contains("Not deleting 7 of the") || !deletedOnService().isEmpty()
                                  || m_client.state() != QProcess::Running,
                              clientLog().right(4000).constData(), kWorkMs);
    QVERIFY2(deletedOnService().isEmpty(), qPrintable(deletedOnService().join(QLatin1Char('\n'))));
    stopClient();

    // While the client is stopped the user adds files: seven of thirty-one
    // would be under the bound, but the user was asked already.
    for (int i = 0; i < 21; ++i)
        put(home() + QStringLiteral("/Documents/new%1.txt").arg(i), QStringLiteral("Documents/new%1.txt").arg(i),
            "new " + QByteArray::number(i));
    startClient();
    QTRY_VERIFY2_WITH_TIMEOUT(clientLog().contains("held earlier still wait") || !deletedOnService().isEmpty()
                                  || m_client.state() != QProcess::Running,
                              clientLog().right(4000).constData(), kWorkMs);
    QVERIFY2(deletedOnService().isEmpty(), qPrintable(deletedOnService().join(QLatin1Char('\n'))));
    QTRY_VERIFY2_WITH_TIMEOUT(differences().isEmpty() || m_client.state() != QProcess::Running,
                              qPrintable(differences().join(QLatin1Char('\n'))), kWorkMs);
    QVERIFY2(deletedOnService().isEmpty(), qPrintable(deletedOnService().join(QLatin1Char('\n'))));
    QVERIFY2(clientLog().contains("still wait for the user's confirmation (yelvo --confirm-deletions backup)"),
             clientLog().right(4000).constData());

    // The user's confirmation lets exactly the held deletions go.
    QProcess confirm;
    confirm.setProcessEnvironment(testsupport::isolatedEnvironment(root()));
    confirm.setProcessChannelMode(QProcess::MergedChannels);
    confirm.start(QStringLiteral(YELVO_PATH), {QStringLiteral("--confirm-deletions"), QStringLiteral("backup")});
    QVERIFY(confirm.waitForFinished(30000));
    QVERIFY2(confirm.exitStatus() == QProcess::NormalExit && confirm.exitCode() == 0, confirm.readAll().constData());
    const auto deletedSorted = [&] {
        QStringList out = deletedOnService();
        out.sort();
        return out;
    };
    gone.sort();
    QTRY_VERIFY2_WITH_TIMEOUT(deletedSorted() == gone || m_client.state() != QProcess::Running,
                              qPrintable(deletedSorted().join(QLatin1Char('\n'))), kWorkMs);
    QCOMPARE(deletedSorted(), gone);
    stopClient();
}

QTEST_GUILESS_MAIN(TestBackupVolumes)
#include "tst_backupvolumes.moc"
