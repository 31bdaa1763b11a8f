// What the sync engine cannot do, as the person sees it: the application
// object with the real sync engine against the service emulator in this
// process, its name-repair list under the item model tester, its tray and
// the sync-errors window the tray's status line opens. A name the service
// cannot carry whose repair the disk refuses, and an upload the service
// refuses, become rows with their texts, the tray's count of blocked
// operations and the window's buttons, and go once the cause is gone.

#include "syncfixture.h"

#include "applicationstate.h"
#include "block.h"
#include "fileio.h"
#include "filefixtures.h"
#include "filesystem.h"
#include "quietfactory.h"
#include "transformerrorwidget.h"
#include "transformmodel.h"
#include "whitelabel.h"
#include "yelvoworld.h"
#include "ywsettings.h"
#include "ywsystemtray.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

using namespace syncfixture;

namespace {
constexpr int kWork = 60000;
}

class TestSyncProblems : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void nameThatCannotBeRepairedIsListed();
    void blockedUploadReachesTheListAndTheTray_data();
    void blockedUploadReachesTheListAndTheTray();

private:
    int rowFor(const QString &path) const;
    QString rowText(int row, int key) const;
    // The texts of the buttons of the sync-errors window, opened from the
    // tray's status line.
    QStringList windowButtons();

    std::unique_ptr<Yelvo::ApplicationState> m_state;
    QTemporaryDir m_dir;
    QString m_local;
    YelvoWorld *m_world = nullptr;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

void TestSyncProblems::initTestCase()
{
    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    YWSettings *s = YWSettings::instance();
    s->setUname(QStringLiteral("alice"));
    m_local = m_dir.filePath(QStringLiteral("Sync"));
    const QString database = s->appDir() + QStringLiteral("/db/dlsq.db");
    QVERIFY(QDir().mkpath(m_local) && QDir().mkpath(s->appDir() + QStringLiteral("/db")));
    s->setSyncLocalLocation(m_local);
    s->setSyncDbPath(database);
    s->setSyncSetup(true);
    s->setSyncEnabled(true);

    m_world = testapp::windowWorld(std::make_shared<testapp::QuietFactory>());
    m_world->setup_sync();
    m_world->setup_tray();
    QVERIFY(m_world->tray() && m_world->transformModel());
    m_tester = std::make_unique<QAbstractItemModelTester>(m_world->transformModel(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
    Yelvo::ApplicationState::setNetConnected(true);

    const appservices::SyncState settings{RemoteRoot, m_local, QStringLiteral("alice"),
                                          s->appDir() + QStringLiteral("/db"), database};
    QCOMPARE(m_world->syncFacade()->setup(settings).code(), 0);
    bool started = false;
    m_world->syncFacade()->start([&](Error err) {
        QVERIFY2(!err.isError(), qPrintable(err.message()));
        started = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(started, kWork);
}

void TestSyncProblems::cleanupTestCase()
{
    if (m_world && m_world->syncFacade()) {
        bool stopped = false;
        m_world->syncFacade()->stop([&](Error) { stopped = true; });
        QTRY_VERIFY_WITH_TIMEOUT(stopped, kWork);
    }
    m_tester.reset();
    delete m_world;
    m_world = nullptr;
}

void TestSyncProblems::init()
{
    g_emulator->clearFaults();
    QTRY_COMPARE_WITH_TIMEOUT(m_world->transformModel()->rowCount(), 0, kWork);
}

int TestSyncProblems::rowFor(const QString &path) const
{
    const transformmodel *model = m_world->transformModel();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, transformmodel::PathColumn).data().toString() == path)
            return row;
    }
    return -1;
}

QString TestSyncProblems::rowText(int row, int key) const
{
    return m_world->transformModel()->itemAt(row)->data(key, Qt::DisplayRole).toString();
}

QStringList TestSyncProblems::windowButtons()
{
    YWSystemTray *tray = m_world->tray();
    QSignalSpy shown(tray, &YWSystemTray::problemWindowShown);
    QAction *status = tray->item(YWSystemTray::StatusLine);
    if (!status->isEnabled())
        return {};
    status->trigger();
    if (shown.count() != 1 || !tray->syncErrorsWindow())
        return {};
    transformerrorwidget *window = tray->syncErrorsWindow();
    QStringList texts;
    // The buttons come back a turn of the event loop after a row changed.
    if (!QTest::qWaitFor([&] { return window->rowButtons().size() == m_world->transformModel()->rowCount(); }, 10000))
        return {};
    for (QWidget *button : window->rowButtons()) {
        if (auto *b = qobject_cast<QPushButton *>(button))
            texts << b->text();
    }
    window->close();
    return texts;
}

void TestSyncProblems::nameThatCannotBeRepairedIsListed()
{
    // The disk refuses every rename of the bad name (the tests run as root,
    // for whom a folder's permissions refuse nothing).
    auto disk = std::make_shared<yfs::FaultyFileSystem>();
    yfs::FaultyFileSystem::Rule refused;
    refused.op = yfs::FaultyFileSystem::OpRename;
    refused.pathContains = QStringLiteral("/note.txt ");
    refused.err = EACCES;
    disk->addRule(refused);
    FileSystem::ScopedBackend backend(disk);

    const QString bad = m_local + QStringLiteral("/locked/note.txt ");
    QVERIFY(QDir().mkpath(m_local + QStringLiteral("/locked")));
    QVERIFY(testsupport::writeFile(bad, "kept"));
    QTRY_VERIFY_WITH_TIMEOUT(rowFor(bad) >= 0, kWork);
    const int row = rowFor(bad);
    QCOMPARE(m_world->transformModel()->itemAt(row)->type(), int(transformmodeliteminterface::TransformRow));
    QCOMPARE(rowText(row, transformmodeliteminterface::ShortTextKey),
             QStringLiteral("Filename contains trailing whitespace"));
    QVERIFY(rowText(row, transformmodeliteminterface::LongTextKey)
                .contains(QStringLiteral("compatible with %1").arg(WhiteLabel::instance()->productName())));
    QVERIFY(disk->fired() > 0);

    // The tray leads to the window, which lists the problem.
    QTRY_COMPARE_WITH_TIMEOUT(m_world->tray()->statusText(), QStringLiteral("Synchronization problem. Show details..."),
                              10000);
    QCOMPARE(windowButtons(), QStringList{QStringLiteral("Filename contains trailing whitespace")});

    // The bad name never reaches the service; once the disk lets the
    // rename be, a retry makes it, the row goes and the file goes up.
    QVERIFY(!serviceSawName(QStringLiteral("note.txt ")));
    disk->clearRules();
    QTRY_COMPARE_WITH_TIMEOUT(rowFor(bad), -1, kWork);
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(QStringLiteral("locked/note.txt")), md5("kept"), kWork);
    QVERIFY(!serviceSawName(QStringLiteral("note.txt ")));
}

void TestSyncProblems::blockedUploadReachesTheListAndTheTray_data()
{
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QString>("name");
    // The block's own retry brings the file up.
    QTest::newRow("retried while the sync runs") << false << "stuck.bin";
    // The next start drops upload blocks and scans their files again.
    QTest::newRow("sync started again") << true << "again.bin";
}

void TestSyncProblems::blockedUploadReachesTheListAndTheTray()
{
    QFETCH(bool, restart);
    QFETCH(QString, name);
    YWSystemTray *tray = m_world->tray();
    g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/allocate"), 400));
    const QString stuck = m_local + QLatin1Char('/') + name;
    const QByteArray bytes = content(5000, name.size());
    QVERIFY(testsupport::writeFile(stuck, bytes));

    // The engine blocks the upload: a row with the texts of a blocked
    // upload, counted as one, and the tray's summary of blocked operations.
    QTRY_VERIFY_WITH_TIMEOUT(rowFor(stuck) >= 0, kWork);
    const int row = rowFor(stuck);
    QCOMPARE(m_world->transformModel()->itemAt(row)->type(), int(transformmodeliteminterface::BlockRow));
    QCOMPARE(rowText(row, transformmodeliteminterface::ShortTextKey), QStringLiteral("Failed to uploaded file."));
    QVERIFY(rowText(row, transformmodeliteminterface::LongTextKey)
                .startsWith(QLatin1String("The file couldn't be uploaded. The upload will be re-tried automatically.")));
    QCOMPARE(m_world->transformModel()->errorCounts(), (QList<int>{0, 0, 0, 1, 0}));
    QTRY_VERIFY_WITH_TIMEOUT(tray->blockState() && tray->blockState()->uploads == 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(tray->statusText(), QStringLiteral("Synchronization problem. Show details..."), 10000);
    QCOMPARE(windowButtons(), QStringList{QStringLiteral("Failed to uploaded file.")});

    // The service takes files again: the file goes up, the row goes and the
    // tray's summary is empty again.
    if (restart) {
        bool stopped = false;
        m_world->syncFacade()->stop([&](Error) { stopped = true; });
        QTRY_VERIFY_WITH_TIMEOUT(stopped, kWork);
    }
    g_emulator->clearFaults();
    if (restart) {
        bool started = false;
        m_world->syncFacade()->start([&](Error err) { started = !err.isError(); });
        QTRY_VERIFY_WITH_TIMEOUT(started, kWork);
    }
    QTRY_COMPARE_WITH_TIMEOUT(serviceMd5(name), md5(bytes), kWork);
    QTRY_COMPARE_WITH_TIMEOUT(rowFor(stuck), -1, kWork);
    QTRY_VERIFY_WITH_TIMEOUT(tray->blockState() && tray->blockState()->isEmpty(), 10000);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return runAgainstEmulator(QStringLiteral("yelvo-sync-problems-test"), [&] {
        TestSyncProblems test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_syncproblems.moc"
