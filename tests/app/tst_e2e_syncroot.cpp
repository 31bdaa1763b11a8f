// The real client, set up unattended, whose sync folder is the mount point of
// a volume: it syncs, stops, the volume goes away, and the client starts
// again on the empty mount point while another device adds a file. It must
// delete nothing on the service, write nothing into the mount point, say so
// in its log, and resume by itself once the volume is mounted again: the
// other device's file comes down, a file written on the volume meanwhile
// goes up, nothing is uploaded twice.

#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"
#include "smallvolume.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kUser = QStringLiteral("alice");
const QString kSyncArea = QStringLiteral("/alice/Yelvo/Sync");

} // namespace

class TestE2eSyncRoot : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void unmountedSyncVolumeIsWaitedFor();

private:
    QString serviceMd5(const QString &relative);
    int revisions(const QString &relative);

    QTemporaryDir m_emulatorDir;
    std::unique_ptr<yemu::Emulator> m_emulator;
};

void TestE2eSyncRoot::initTestCase()
{
    QVERIFY(m_emulatorDir.isValid());
    QString why;
    m_emulator = testsupport::startEmulator(m_emulatorDir.path(), &why);
    QVERIFY2(m_emulator, qPrintable(why));
}

void TestE2eSyncRoot::cleanupTestCase()
{
    if (m_emulator)
        m_emulator->stop();
}

QString TestE2eSyncRoot::serviceMd5(const QString &relative)
{
    return testsupport::serviceMd5(*m_emulator, kSyncArea + QLatin1Char('/') + relative);
}

int TestE2eSyncRoot::revisions(const QString &relative)
{
    int out = 0;
    m_emulator->withStore([&](yemu::Store &store) {
        if (const auto node = store.node(kSyncArea + QLatin1Char('/') + relative))
            out = int(node->revisions.size());
    });
    return out;
}

void TestE2eSyncRoot::unmountedSyncVolumeIsWaitedFor()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    testsupport::SmallVolume volume(root.path() + QStringLiteral("/volume"), 32 * 1024 * 1024);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.why()));
    QString why;
    QVERIFY2(testsupport::makeClientTree(root.path(), m_emulator->settingsLine(false), &why), qPrintable(why));
    // The volume is mounted at the (default) sync folder before the set-up.
    const QString syncFolder = root.path() + QStringLiteral("/home/Yelvocloud");
    QVERIFY(volume.bindTo(syncFolder));
    const QString setup = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), root.path(), kUser,
                                                    m_emulator->createOneTimeToken(kUser), QStringLiteral("Laptop"),
                                                    {QStringLiteral("documents")});
    QVERIFY2(setup.isEmpty(), qPrintable(setup));
    QCOMPARE(QSettings(testsupport::clientSettingsFile(root.path()), QSettings::IniFormat)
                 .value(QStringLiteral("sync/local/location"))
                 .toString(),
             syncFolder);

    // The user's files on the volume.
    QMap<QString, QByteArray> files;
    files.insert(QStringLiteral("top.txt"), testsupport::noise(3000, 1));
    files.insert(QStringLiteral("Keep/a.txt"), testsupport::noise(7000, 2));
    files.insert(QStringLiteral("Keep/Deeper/b.txt"), testsupport::noise(1200, 3));
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(QDir().mkpath(QFileInfo(syncFolder + QLatin1Char('/') + it.key()).path()));
        QVERIFY(testsupport::writeFile(syncFolder + QLatin1Char('/') + it.key(), it.value()));
    }
    const auto allThere = [&] {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (serviceMd5(it.key()) != QString::fromLatin1(testsupport::md5Hex(it.value())))
                return false;
        }
        return true;
    };

    const QString output = root.path() + QStringLiteral("/client.out");
    const QString logFile = testsupport::clientAppData(root.path()) + QStringLiteral("/log/yelvocloud.log");
    const auto logTail = [&] { return testsupport::readFile(logFile).right(4000); };
    auto client = std::make_unique<QProcess>();
    const auto startClient = [&] {
        client = std::make_unique<QProcess>();
        client->setProcessEnvironment(testsupport::isolatedEnvironment(root.path()));
        client->setStandardOutputFile(output, QIODevice::Append);
        client->setStandardErrorFile(output, QIODevice::Append);
        client->start(QStringLiteral(YELVO_PATH), QStringList());
        return client->waitForStarted(30000);
    };
    const auto stopClient = [&] {
        client->terminate();
        return client->waitForFinished(40000) && client->exitStatus() == QProcess::NormalExit;
    };

    QVERIFY(startClient());
    QTRY_VERIFY2_WITH_TIMEOUT(allThere() || client->state() != QProcess::Running, logTail().constData(), 120000);
    QVERIFY2(allThere(), logTail().constData());
    QVERIFY(stopClient());

    // The volume goes away: the sync folder is an empty mount point.
    QVERIFY(volume.unbind());
    QVERIFY(QDir(syncFolder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    QVERIFY(startClient());
    QTRY_VERIFY2_WITH_TIMEOUT(testsupport::readFile(logFile).contains("Sync waits for its folder")
                                  || client->state() != QProcess::Running,
                              logTail().constData(), 60000);
    QVERIFY2(client->state() == QProcess::Running, logTail().constData());
    yemu::DeviceChange change;
    change.user = kUser;
    change.device = QStringLiteral("Phone");
    change.op = QStringLiteral("put");
    change.path = QStringLiteral("phone.txt");
    change.content = testsupport::noise(900, 4);
    QVERIFY2(m_emulator->changeAsDevice(change, &why), qPrintable(why));
    // A while for the push to arrive and anything to go wrong.
    QTest::qWait(4000);
    QVERIFY2(allThere(), logTail().constData());
    QVERIFY(QDir(syncFolder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));

    // The volume comes back with a file written elsewhere: the client
    // resumes within its minute's look.
    QVERIFY(testsupport::writeFile(volume.folder() + QStringLiteral("/elsewhere.txt"), testsupport::noise(500, 5)));
    QVERIFY(volume.bindTo(syncFolder));
    QTRY_VERIFY2_WITH_TIMEOUT(
        serviceMd5(QStringLiteral("elsewhere.txt")) == QString::fromLatin1(testsupport::md5Hex(testsupport::noise(500, 5))),
        logTail().constData(), 150000);
    QTRY_VERIFY2_WITH_TIMEOUT(testsupport::readFile(syncFolder + QStringLiteral("/phone.txt")) == change.content,
                              logTail().constData(), 60000);
    QVERIFY(allThere());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(revisions(it.key()), 1);
    QVERIFY(stopClient());
    QVERIFY(volume.unbind());
}

QTEST_GUILESS_MAIN(TestE2eSyncRoot)
#include "tst_e2e_syncroot.moc"
