// A folder of the sync folder that the client cannot read, as a user's
// machine has it: the real client synced it, was stopped, the folder lost its
// permissions, and the client started again as a user who cannot get past
// them. What it cannot see it never deletes: the service keeps every file of
// the folder, the client says it cannot read it, and once the folder can be
// read again nothing was lost and what was made there meanwhile goes up.

#include "clientfixture.h"
#include "emulator.h"
#include "filefixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDevice = QStringLiteral("Workstation");

} // namespace

class TestE2eUnreadableFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void syncedFirst();
    void unreadableFolderIsNotDeleted();
    void readableAgainNothingIsLost();

private:
    QString home() const { return m_root.path() + QStringLiteral("/home"); }
    QString appData() const { return testsupport::clientAppData(m_root.path()); }
    QString syncFolder() const { return home() + QStringLiteral("/Yelvocloud"); }
    QString keep() const { return syncFolder() + QStringLiteral("/Keep"); }
    QByteArray syncedMd5(const QString &relative);
    QByteArray clientLog() const;
    void writeSynced(const QString &relative, const QByteArray &bytes);
    // Starts the client; without a way past file permissions when asked.
    void startClient(bool bound);
    void stopClient();
    // Every file written so far is on the service with its contents.
    QStringList missingOnService();

    QTemporaryDir m_root;
    std::unique_ptr<yemu::Emulator> m_emulator;
    QProcess m_client;
    int m_runs = 0;
    // Path below the sync folder -> MD5.
    QMap<QString, QByteArray> m_files;
};

void TestE2eUnreadableFolder::initTestCase()
{
    QVERIFY(m_root.isValid());
    if (::geteuid() == 0 && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("running as root without setpriv: the client could not be kept from reading the folder");
    QString why;
    m_emulator = testsupport::startEmulator(m_root.path() + QStringLiteral("/emulator"), &why);
    QVERIFY2(m_emulator, qPrintable(why));
    QVERIFY2(testsupport::makeClientTree(m_root.path(), m_emulator->settingsLine(true), &why), qPrintable(why));
    QVERIFY(QDir().mkpath(home() + QStringLiteral("/Documents")));
    QVERIFY(testsupport::writeFile(home() + QStringLiteral("/Documents/note.txt"), "backed up\n"));
    const QString setup = testsupport::runAutoSetup(QStringLiteral(YELVO_PATH), m_root.path(), QStringLiteral("alice"),
                                                    m_emulator->createOneTimeToken(QStringLiteral("alice")), kDevice,
                                                    {QStringLiteral("documents")});
    QVERIFY2(setup.isEmpty(), qPrintable(setup));
    QVERIFY(QFileInfo(syncFolder()).isDir());
}

void TestE2eUnreadableFolder::cleanupTestCase()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.kill();
        m_client.waitForFinished(10000);
    }
    ::chmod(QFile::encodeName(keep()).constData(), 0755);
    if (m_emulator)
        m_emulator->stop();
}

void TestE2eUnreadableFolder::writeSynced(const QString &relative, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(syncFolder() + QLatin1Char('/') + relative).path()));
    QVERIFY(testsupport::writeFile(syncFolder() + QLatin1Char('/') + relative, bytes));
    m_files.insert(relative, testsupport::md5Hex(bytes));
}

QByteArray TestE2eUnreadableFolder::syncedMd5(const QString &relative)
{
    return testsupport::serviceMd5(*m_emulator, QStringLiteral("/alice/Yelvo/Sync/") + relative).toLatin1();
}

QStringList TestE2eUnreadableFolder::missingOnService()
{
    QStringList missing;
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (syncedMd5(it.key()) != it.value())
            missing << it.key();
    }
    return missing;
}

QByteArray TestE2eUnreadableFolder::clientLog() const
{
    QStringList outputs;
    for (int run = 1; run <= m_runs; ++run)
        outputs << m_root.path() + QStringLiteral("/client-%1.out").arg(run);
    return testsupport::clientLog(m_root.path(), outputs);
}

void TestE2eUnreadableFolder::startClient(bool bound)
{
    ++m_runs;
    const QString output = m_root.path() + QStringLiteral("/client-%1.out").arg(m_runs);
    m_client.setProcessEnvironment(testsupport::isolatedEnvironment(m_root.path()));
    m_client.setStandardOutputFile(output);
    m_client.setStandardErrorFile(output, QIODevice::Append);
    if (bound && ::geteuid() == 0) {
        // Root passes every permission by these two capabilities: without
        // them, in every thread of the client, the folder is as closed to it
        // as to any user.
        m_client.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                       {QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"),
                        QStringLiteral(YELVO_PATH)});
    } else {
        m_client.start(QStringLiteral(YELVO_PATH), QStringList());
    }
    QVERIFY(m_client.waitForStarted(10000));
}

void TestE2eUnreadableFolder::stopClient()
{
    m_client.terminate();
    QVERIFY2(m_client.waitForFinished(40000), "the client did not end within its shutdown watchdog");
    QVERIFY2(m_client.exitStatus() == QProcess::NormalExit && m_client.exitCode() == 0,
             clientLog().right(4000).constData());
}

void TestE2eUnreadableFolder::syncedFirst()
{
    writeSynced(QStringLiteral("Keep/a.txt"), testsupport::noise(3000, 1));
    writeSynced(QStringLiteral("Keep/Deeper/b.txt"), testsupport::noise(5000, 2));
    writeSynced(QStringLiteral("top.txt"), testsupport::noise(2000, 3));
    startClient(false);
    QTRY_VERIFY2_WITH_TIMEOUT(missingOnService().isEmpty() || m_client.state() == QProcess::NotRunning,
                              qPrintable(missingOnService().join(QLatin1Char(' '))), 60000);
    QVERIFY2(missingOnService().isEmpty(), clientLog().right(4000).constData());
    stopClient();
}

void TestE2eUnreadableFolder::unreadableFolderIsNotDeleted()
{
    QVERIFY2(missingOnService().isEmpty(), "the first run did not sync (an earlier step failed)");
    // Made while the client was stopped, inside the folder about to close.
    writeSynced(QStringLiteral("Keep/Deeper/c.txt"), testsupport::noise(4000, 4));
    QCOMPARE(::chmod(QFile::encodeName(keep()).constData(), 0), 0);
    const int upToDateBefore = clientLog().count("UP TO DATE");
    startClient(true);
    // The start's full comparison ends with nothing to do, or (the fault)
    // with the folder's files deleted on the service.
    const auto keptOnService = [this] {
        return !syncedMd5(QStringLiteral("Keep/a.txt")).isEmpty()
               && !syncedMd5(QStringLiteral("Keep/Deeper/b.txt")).isEmpty();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(clientLog().count("UP TO DATE") > upToDateBefore || !keptOnService()
                                  || m_client.state() == QProcess::NotRunning,
                              "the start's full comparison did not end", 90000);
    QVERIFY2(keptOnService(), clientLog().right(6000).constData());
    QCOMPARE(syncedMd5(QStringLiteral("Keep/a.txt")), m_files.value(QStringLiteral("Keep/a.txt")));
    QCOMPARE(syncedMd5(QStringLiteral("Keep/Deeper/b.txt")), m_files.value(QStringLiteral("Keep/Deeper/b.txt")));
    QCOMPARE(syncedMd5(QStringLiteral("top.txt")), m_files.value(QStringLiteral("top.txt")));
    // No deletion of anything was even asked for.
    for (const yemu::LoggedRequest &r : m_emulator->requests()) {
        const QUrlQuery query(r.query);
        QVERIFY2(!query.hasQueryItem(QStringLiteral("dl")) && !query.hasQueryItem(QStringLiteral("dlDir")),
                 qPrintable(r.method + QLatin1Char(' ') + r.path + QLatin1Char('?') + r.query));
    }
    // The client says what it cannot read.
    const QByteArray log = clientLog();
    const int warned = log.indexOf("Cannot read ");
    QVERIFY2(warned >= 0 && log.indexOf("/Keep", warned) > warned && log.indexOf("/Keep", warned) < warned + 400,
             log.right(6000).constData());
    QCOMPARE(m_client.state(), QProcess::Running);
    stopClient();
}

void TestE2eUnreadableFolder::readableAgainNothingIsLost()
{
    QCOMPARE(::chmod(QFile::encodeName(keep()).constData(), 0755), 0);
    startClient(false);
    // What was made in the folder meanwhile goes up; nothing else changed.
    QTRY_VERIFY2_WITH_TIMEOUT(missingOnService().isEmpty() || m_client.state() == QProcess::NotRunning,
                              qPrintable(missingOnService().join(QLatin1Char(' '))), 60000);
    QVERIFY2(missingOnService().isEmpty(), clientLog().right(4000).constData());
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        QFile file(syncFolder() + QLatin1Char('/') + it.key());
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(it.key()));
        QCOMPARE(testsupport::md5Hex(file.readAll()), it.value());
    }
    stopClient();
}

QTEST_GUILESS_MAIN(TestE2eUnreadableFolder)
#include "tst_e2e_unreadablefolder.moc"
