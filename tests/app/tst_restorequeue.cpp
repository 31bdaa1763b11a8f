// A restore as the whole application runs it: the Restore page's wizard
// hands the job to the application, whose running backup's job and download
// managers download it; the download queues window shows the job from the
// application's queue model and offers Clear once it is complete, and the
// files land with the service's contents. Offscreen, over the
// emulator in process.

#include "../gui/browser/browserfixture.h"

#include "appservices.h"
#include "applicationstate.h"
#include "backupsetup.h"
#include "downloadmodel.h"
#include "downloadqueuemodel.h"
#include "downloadqueueform.h"
#include "downloadqueuewidget.h"
#include "windowmanager.h"
#include "ybreadcrumb.h"
#include "yelvoworld.h"
#include "ywdownloadwizardcontinue.h"
#include "ywdownloadwizardform.h"
#include "ywgui.h"
#include "ywguiform.h"
#include "ywmainwbutton.h"
#include "ywmodelfilterproxy.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Upper bound in milliseconds for the waits below. The QTRY macros return as soon as their
// condition holds, so a large value only lengthens runs that fail.
constexpr int kWork = 60000;

class QuietNote : public appservices::NotificationClient
{
};

// Everything as the application makes it, but no push connection.
class AppFactory : public appservices::Factory
{
public:
    std::shared_ptr<appservices::NotificationClient> notificationClient(const QString &, const QString &, bool) override
    {
        return std::make_shared<QuietNote>();
    }
};

// Finds the first push button inside the cell widget of the given row, or null while the row has
// no such widget. The lookup is repeated on each call instead of being kept, so a caller sees the
// button the view has now. Callers that dereference the result check it first.
QPushButton *buttonOf(DownloadQueueWidget *window, int row)
{
    QTableView *table = window->form()->tableView;
    QWidget *cell = table->indexWidget(table->model()->index(row, DownloadQueueModel::ButtonsColumn));
    return cell ? cell->findChild<QPushButton *>() : nullptr;
}

} // namespace

// The slots run in the order declared and share one running application. Each of the later two
// starts from the page as its predecessor left it and first returns to the top breadcrumb. The
// slot that stops the backup must stay last, since the others need the managers running.
class TestRestoreQueue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void restoredFolderRunsThroughTheQueuesWindow();
    void deletedFolderComesBackFromTheTrash();
    void stopWhileARestoreDownloadsEnds();

private:
    QModelIndex rowNamed(const QString &name) const;
    void doubleClick(const QString &name);

    browsertest::SeededAccount m_account;
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    QTemporaryDir m_dir;
    // Owned here and deleted in cleanupTestCase, ahead of the members above, which go with the
    // object. The window below is only borrowed from the world's window manager.
    YelvoWorld *m_world = nullptr;
    ywGui *m_window = nullptr;
};

// Brings the application up in stages: settings, the db folder, a completed BackupSetup, then the
// world's own set-up steps, the backup's start and the main window. Each wait ends one stage
// before the next relies on it. If a check fails here, Qt Test skips the slots but still runs
// cleanupTestCase.
void TestRestoreQueue::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    QVERIFY(m_account.startSeeded());
    QVERIFY(m_account.seedAreas());
    YWSettings *s = YWSettings::instance();
    s->setDevName(QStringLiteral("Office PC"));
    s->setupCompleted();
    s->setPaused(false);
    s->setStartupMode(StartupMode::Done);
    // The downloads land in this temporary folder, where the slots below look for the files.
    s->setLastDownloadLocation(m_dir.path());
    QVERIFY(QDir().mkpath(s->appDir() + QStringLiteral("/db")));
    // An installation without backed-up folders of its own.
    BackupSetup setup(QStringLiteral("Office PC"), s->appDir() + QStringLiteral("/db"));
    // The spy is attached before start(), so a completion signalled early would still be counted.
    QSignalSpy setUp(&setup, &BackupSetup::completed);
    setup.start({});
    QTRY_COMPARE_WITH_TIMEOUT(setUp.count(), 1, kWork);

    m_world = new YelvoWorld(nullptr, std::make_shared<AppFactory>());
    m_world->setup_errorhub();
    m_world->setup_ynote();
    m_world->startWorkerThreads();
    m_world->setup_models();
    m_world->setup_backup();
    m_world->setup_window_manager();
    bool started = false;
    // A failed check inside the lambda leaves only the lambda. The flag then stays false and the
    // wait below ends the slot too. That wait also keeps the captured local alive until the
    // callback has run.
    m_world->backupControl()->start([&](Error e) {
        QVERIFY2(e.code() == 0, qPrintable(e.message()));
        started = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(started, kWork);
    m_world->message_received(QStringLiteral("openapp"));
    auto *manager = qobject_cast<WindowManager *>(m_world->windowManager());
    m_window = manager ? manager->mainWindow() : nullptr;
    QVERIFY(m_window);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->browserModel() != nullptr, kWork);
    m_window->navigationButtons().at(ywGui::RestorePage)->forceClickEvent();
    m_window->form()->stackedWidget->setCurrentIndex(ywGui::RestorePage);
}

// Normally the last slot has already stopped the backup and the block is skipped. It matters when
// a slot failed earlier, or when set-up broke off before the world or its backup control existed,
// hence the null checks.
void TestRestoreQueue::cleanupTestCase()
{
    if (m_world && m_world->backupControl() && m_world->backupControl()->is_running()) {
        bool stopped = false;
        m_world->backupControl()->stop([&](Error) { stopped = true; });
        QTRY_VERIFY_WITH_TIMEOUT(stopped, kWork);
    }
    delete m_world;
    m_world = nullptr;
    ImageLoader::releaseGlobal();
    Yftp::stub::shutdown();
}

// Looks only at direct children of the view's current root, so a name is resolved in the folder
// being shown. A missing name gives an invalid index, and the slots poll for a valid one to learn
// that a folder's listing has arrived.
QModelIndex TestRestoreQueue::rowNamed(const QString &name) const
{
    QTableView *table = m_window->form()->tableView;
    const int row = browsertest::rowOf(*table->model(), table->rootIndex(), name);
    return row < 0 ? QModelIndex() : table->model()->index(row, 0, table->rootIndex());
}

// Opens a row the way a user does. The events go to the viewport because visualRect() answers in
// viewport coordinates. A failed check returns from this helper only; the calling slot carries on
// to its next wait.
void TestRestoreQueue::doubleClick(const QString &name)
{
    QTableView *table = m_window->form()->tableView;
    const QModelIndex at = rowNamed(name);
    QVERIFY2(at.isValid(), qPrintable(name));
    const QPoint centre = table->visualRect(at).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

void TestRestoreQueue::restoredFolderRunsThroughTheQueuesWindow()
{
    DownloadQueueModel *queues = m_world->downloadQueueModel();
    QVERIFY(queues);
    // Watches the model for the rest of this slot and reports a broken row or index rule as a test
    // failure at the change that caused it.
    QAbstractItemModelTester tester(queues, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The queues window open from the start, empty.
    m_window->form()->clearDownloadsButton->click();
    // A QPointer turns null if the window is deleted meanwhile, so the check below covers both a
    // missing and a vanished window.
    QPointer<DownloadQueueWidget> window = m_window->downloadQueueWindow();
    QVERIFY(window && window->isVisible());
    QCOMPARE(queues->rowCount(), 0);

    doubleClick(QStringLiteral("Office PC"));
    // Listings arrive asynchronously, and doubleClick() fails at once on a missing row, so each
    // level is awaited before the next is opened.
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(QStringLiteral("Documents")).isValid(), kWork);
    doubleClick(QStringLiteral("Documents"));
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(QStringLiteral("Reports")).isValid(), kWork);
    QTableView *table = m_window->form()->tableView;
    table->selectionModel()->select(rowNamed(QStringLiteral("Reports")), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_window->form()->startDownloadButton->click();
    ywDownloadWizardContinue *wizard = m_window->downloadWizard();
    QVERIFY(wizard);
    // A disabled button ignores mouse clicks, so clicking before the wizard enables it would start
    // nothing.
    QTRY_VERIFY_WITH_TIMEOUT(wizard->form()->startDownloadButton->isEnabled(), kWork);
    QTest::mouseClick(wizard->form()->startDownloadButton, Qt::LeftButton);

    // The job's row, from the application's job manager.
    QTRY_COMPARE_WITH_TIMEOUT(queues->rowCount(), 1, kWork);
    QCOMPARE(queues->index(0, DownloadQueueModel::FromColumn).data().toString(),
             QStringLiteral("/alice/Office PC/Documents/Reports"));
    // Checked before the wait below, which dereferences the button at each poll.
    QVERIFY(buttonOf(window, 0));
    // Complete: the files are there, and the row offers Clear.
    QTRY_COMPARE_WITH_TIMEOUT(buttonOf(window, 0)->text(), QStringLiteral("Clear"), kWork);
    // Neither the deleted nor the unfinished files; the characters that the
    // download folder takes badly replaced.
    const QDir reports(m_dir.filePath(QStringLiteral("Reports")));
    // The comparison is exact, so an additional file fails as much as a missing one. In the first
    // name "<" and ">" each become "_", while "&" and the spaces stay.
    QCOMPARE(reports.entryList(QDir::Files), (QStringList{"q1 & q2 _draft_.txt", "summary.pdf"}));
    for (const auto &[stored, local] : {std::pair<QString, QString>{"q1 & q2 <draft>.txt", "q1 & q2 _draft_.txt"},
                                        std::pair<QString, QString>{"summary.pdf", "summary.pdf"}}) {
        QFile file(reports.filePath(local));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        // The expected hash is looked up under the service's name, the file opened under its local
        // one. An unknown key would give an empty string, which no MD5 text equals.
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex()),
                 m_account.md5s.value(QStringLiteral("Office PC/Documents/Reports/") + stored));
    }
    QTest::mouseClick(buttonOf(window, 0), Qt::LeftButton);
    QTRY_COMPARE(queues->rowCount(), 0);
    window->close();
}

void TestRestoreQueue::deletedFolderComesBackFromTheTrash()
{
    // Back to the top, into the Trash, down to the deleted folder of images.
    emit m_window->breadCrumbs().at(0)->linkClicked();
    // One crumb means the top level. Each folder entered adds one: Trash makes two, Phone three.
    QTRY_COMPARE(m_window->breadCrumbs().size(), 1);
    doubleClick(QStringLiteral("Trash"));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->breadCrumbs().size(), 2, kWork);
    doubleClick(QStringLiteral("Phone"));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->breadCrumbs().size(), 3, kWork);
    doubleClick(QStringLiteral("Camera"));
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(QStringLiteral("Burst")).isValid(), kWork);
    QTableView *table = m_window->form()->tableView;
    table->selectionModel()->select(rowNamed(QStringLiteral("Burst")), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_window->form()->startDownloadButton->click();
    ywDownloadWizardContinue *wizard = m_window->downloadWizard();
    QVERIFY(wizard);
    QTRY_VERIFY_WITH_TIMEOUT(wizard->form()->startDownloadButton->isEnabled(), kWork);
    // The image that never completed is not part of it.
    QCOMPARE(wizard->job().total.files, 1);
    QTest::mouseClick(wizard->form()->startDownloadButton, Qt::LeftButton);
    // False while the file is absent or only partly written, since its hash then differs, so
    // polling it waits for the whole contents and not just for the name.
    const auto landed = [this] {
        QFile file(m_dir.filePath(QStringLiteral("Burst/b1.jpg")));
        return file.open(QIODevice::ReadOnly)
               && QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex())
                      == m_account.md5s.value(QStringLiteral("Phone/Camera/Burst/b1.jpg"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(landed(), kWork);
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("Burst/b2.jpg"))));
    DownloadQueueModel *queues = m_world->downloadQueueModel();
    QTRY_COMPARE_WITH_TIMEOUT(queues->rowCount(), 1, kWork);
    // The job keeps the full path within the Trash as its source, while locally only the last
    // folder name, Burst, is created under the download folder.
    QCOMPARE(queues->index(0, DownloadQueueModel::FromColumn).data().toString(),
             QStringLiteral("/alice/Yelvo/Trash/Phone/Camera/Burst"));
    m_window->form()->clearDownloadsButton->click();
    DownloadQueueWidget *window = m_window->downloadQueueWindow();
    QVERIFY(window);
    // The button is tested for null within the polled condition, as the row may not have its
    // widget yet. Clear is not pressed here, so the next slot cannot count on an empty queue.
    QTRY_VERIFY_WITH_TIMEOUT(buttonOf(window, 0) && buttonOf(window, 0)->text() == QStringLiteral("Clear"), kWork);
    window->close();
}

void TestRestoreQueue::stopWhileARestoreDownloadsEnds()
{
    // A file whose download takes a moment, restored; the backup stopped
    // (as when the application quits) while the download manager knows it.
    emit m_window->breadCrumbs().at(0)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 1);
    doubleClick(QStringLiteral("Office PC"));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->breadCrumbs().size(), 2, kWork);
    doubleClick(QStringLiteral("Documents"));
    QTRY_VERIFY_WITH_TIMEOUT(rowNamed(QStringLiteral("notes.txt")).isValid(), kWork);
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    // The pattern is anchored at both ends and its dot escaped, so only this one file is slowed.
    // The fault has to be in place before the wizard starts the job; the 1500 ms then keep the
    // download open while stop() is called.
    slow.pathPattern = QStringLiteral("^/yfs/alice/Office PC/Documents/notes\\.txt$");
    slow.delayMs = 1500;
    m_account.emulator().addFault(slow);
    QTableView *table = m_window->form()->tableView;
    // Select adds to what is already selected, so leftovers are dropped first to restore this file
    // alone.
    table->clearSelection();
    table->selectionModel()->select(rowNamed(QStringLiteral("notes.txt")), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_window->form()->startDownloadButton->click();
    ywDownloadWizardContinue *wizard = m_window->downloadWizard();
    QVERIFY(wizard);
    QTRY_VERIFY_WITH_TIMEOUT(wizard->form()->startDownloadButton->isEnabled(), kWork);
    QTest::mouseClick(wizard->form()->startDownloadButton, Qt::LeftButton);
    // Waits until the download manager lists the file; stopping earlier would not exercise a stop
    // in mid-download.
    QTRY_VERIFY_WITH_TIMEOUT(m_world->downloadModel()->rowCount() > 0, kWork);

    bool stopped = false;
    m_world->backupControl()->stop([&](Error) { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
    QVERIFY(!m_world->backupControl()->is_running());
}

QTEST_MAIN(TestRestoreQueue)
#include "tst_restorequeue.moc"
