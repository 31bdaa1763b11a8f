// The windows of a stored file as a person reaches them: the main window as
// the application object opens it, its Restore page over the emulator in
// process with a folder of pictures, a double click on a file; offscreen.

#include "quietfactory.h"
#include "../gui/browser/filedetailsfixture.h"

#include "../managers/managerbus.h"

#include "applicationstate.h"
#include "downloadmanager.h"
#include "jobmanager.h"
#include "filedetailsforms.h"
#include "imageloader.h"
#include "treemodel.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "yfullscreenimageviewer.h"
#include "ysharedfiledialog.h"
#include "ywdownloadwizardcontinue.h"
#include "ywfiledetaildialog.h"
#include "ywgui.h"
#include "ywguiform.h"
#include "ywmainwbutton.h"
#include "ywmodelfilterproxy.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

using TestFactory = testapp::QuietFactory;

// Service path made of user, device and folder. The device part must match the name set in
// initTestCase(), and the details window shows the path without the user.
const QString kPictures = QStringLiteral("/alice/Office PC/Pictures");

// The job and download managers on one bus, as the backup owner sets them up.
struct Downloads
{
    // Both managers work on the same database folder, and the bus is connected before either
    // starts, so no message of the start is missed.
    explicit Downloads(const QString &dbFolder) : dlm(2, 0, dbFolder), jm(dbFolder)
    {
        connectAll({&dlm, &jm, &seat});
        dlm.start();
        jm.start();
    }
    ~Downloads()
    {
        // Stops in the reverse order of the start, jobs before downloads, while both objects still
        // exist.
        jm.stop(1);
        dlm.stop(1);
    }
    Downloadmanager dlm;
    Jobmanager jm;
    BusPeer seat{Message::MountpointMessage};
};

// An unreadable file gives an empty string, which equals no MD5, so a missing download fails the
// comparison.
QString md5Of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex());
}

// The buttons live in a widget set on column 3. The row counts below the root index of the view,
// and the result is null when the row has no such widget or the widget has no button of that name.
QPushButton *rowButton(QTableView *view, int row, const QString &name)
{
    QWidget *editor = view->indexWidget(view->model()->index(row, 3, view->rootIndex()));
    return editor ? editor->findChild<QPushButton *>(name) : nullptr;
}

} // namespace

// The account and its seeded pictures serve all tests, while the world and window are new for each
// one. A test that changes the stored files therefore affects the next, and the sharing test ends
// by removing its link.
class TestFileDetailsWindows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void detailsOfAnImageWalkTheFolderWithNeighboursFetchedAhead();
    void olderRevisionDownloadOpensTheWizardForThatRow();
    void shareAndUnshareFromTheDetails();
    void viewerFromThePreview();

private:
    ywFileDetailDialog *openDetails(const QString &name);
    QModelIndex rowNamed(const QString &name) const;
    void doubleClick(const QString &name);
    int thumbRequests(const QString &name) const;
    WindowManager *manager() const { return qobject_cast<WindowManager *>(m_world->windowManager()); }

    browsertest::SeededAccount m_account;
    // Stays empty when an application state already exists, so this class never makes a second
    // one.
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::shared_ptr<TestFactory> m_factory;
    // Owned by hand: init() creates it and cleanup() deletes it.
    YelvoWorld *m_world = nullptr;
    // Borrowed from the window manager. It is null until openDetails() first runs in a test, which
    // is also how that method knows whether to navigate.
    ywGui *m_window = nullptr;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    QTemporaryDir m_dir;
};

void TestFileDetailsWindows::initTestCase()
{
    qRegisterMetaType<treeItem *>();
    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    // The account must be running before the pictures can be seeded into it.
    QVERIFY(m_account.startSeeded());
    QVERIFY(browsertest::seedPictures(m_account));
    YWSettings::instance()->setDevName(QStringLiteral("Office PC"));
}

void TestFileDetailsWindows::cleanupTestCase()
{
    ImageLoader::releaseGlobal();
    Yftp::stub::shutdown();
}

void TestFileDetailsWindows::init()
{
    m_factory = std::make_shared<TestFactory>();
    m_world = testapp::windowWorld(m_factory);
    // Drops the requests of seeding and of earlier tests, since the tests compare exact request
    // counts.
    m_account.emulator().clearRequests();
}

// Order matters: leftover viewers and the model tester go before the world whose objects they use,
// then pending events and deletions run, and only then are the image loader and its disk cache
// removed.
void TestFileDetailsWindows::cleanup()
{
    // topLevelWidgets() returns its list by value, so deleting a viewer does not disturb the loop.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qobject_cast<YFullScreenImageViewer *>(w))
            delete w;
    }
    m_tester.reset();
    delete m_world;
    m_world = nullptr;
    m_window = nullptr;
    // Turns the event loop once so that work queued by the deleted world is handled; the zero
    // timer makes sure that exec() returns.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    // Objects given to deleteLater() may still be waiting, so their deletion is forced here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ImageLoader::releaseGlobal();
    // Without this the next test could find previews on disk, and its counts of thumbnail requests
    // would come out too low.
    QDir(YWSettings::instance()->appDir() + QStringLiteral("/THUMBCACHE")).removeRecursively();
    m_account.emulator().clearFaults();
}

// Looks only in the folder the table shows now, so the answer changes with navigation. An absent
// name gives an invalid index, which doubleClick() polls for.
QModelIndex TestFileDetailsWindows::rowNamed(const QString &name) const
{
    QTableView *table = m_window->form()->tableView;
    const QModelIndex root = table->rootIndex();
    const int row = browsertest::rowOf(*table->model(), root, name);
    return row < 0 ? QModelIndex() : table->model()->index(row, 0, root);
}

void TestFileDetailsWindows::doubleClick(const QString &name)
{
    QTableView *table = m_window->form()->tableView;
    // On a timeout the macro leaves this helper only; openDetails() goes on and reports the
    // failure as a null dialog.
    QTRY_VERIFY2_WITH_TIMEOUT(rowNamed(name).isValid(), qPrintable(name), 20000);
    const QModelIndex at = rowNamed(name);
    // A row outside the visible part has no place in the viewport to click, so it is scrolled in
    // before its rectangle is read.
    table->scrollTo(at);
    const QPoint centre = table->visualRect(at).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

// Counts only requests that carry ts=WL, so other traffic for the same file stays out. The cast is
// there because requestsFor() is called from a const method.
int TestFileDetailsWindows::thumbRequests(const QString &name) const
{
    return const_cast<browsertest::SeededAccount &>(m_account).requestsFor(kPictures + QLatin1Char('/') + name,
                                                                          QStringLiteral("ts=WL"));
}

// The window opened by a second start, the Restore page, the device, the
// Pictures folder, and a double click on the file.
ywFileDetailDialog *TestFileDetailsWindows::openDetails(const QString &name)
{
    // The second call within a test skips this block: the window is already open and still shows
    // the Pictures folder.
    if (!m_window) {
        m_world->message_received(QStringLiteral("openapp"));
        m_window = manager() ? manager()->mainWindow() : nullptr;
        if (!m_window)
            return nullptr;
        (void)QTest::qWaitForWindowExposed(m_window);
        // The model is not there at once, so the wait runs the event loop until it appears.
        if (!QTest::qWaitFor([this] { return m_window->browserModel() != nullptr; }, 20000))
            return nullptr;
        // Attached before navigation, so the rows loaded on the way are checked as well.
        m_tester = std::make_unique<QAbstractItemModelTester>(m_window->browserModel(),
                                                              QAbstractItemModelTester::FailureReportingMode::QtTest);
        QTest::mouseClick(m_window->navigationButtons().at(ywGui::RestorePage), Qt::LeftButton, Qt::NoModifier,
                          QPoint(10, 10));
        // Selects the page directly too, so the steps below do not depend on the click alone.
        m_window->form()->stackedWidget->setCurrentIndex(ywGui::RestorePage);
        doubleClick(QStringLiteral("Office PC"));
        doubleClick(QStringLiteral("Pictures"));
    }
    doubleClick(name);
    if (!QTest::qWaitFor([this] { return m_window->fileDetailDialog() != nullptr; }, 5000))
        return nullptr;
    return m_window->fileDetailDialog();
}

// The keys and buttons walk a ring of a.jpg, b.png, broken.jpg and c.jpg. From a.jpg the
// neighbours are therefore b.png and c.jpg, which are the two previews expected ahead; going back
// from b.png passes a.jpg and wraps to c.jpg.
void TestFileDetailsWindows::detailsOfAnImageWalkTheFolderWithNeighboursFetchedAhead()
{
    ywFileDetailDialog *details = openDetails(QStringLiteral("a.jpg"));
    QVERIFY(details);
    Ui::ywFileDetailDialog *ui = details->form();
    QVERIFY(details->isVisible());
    QCOMPARE(details->size(), m_window->size());
    QVERIFY(m_window->isChildLocked());
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("a.jpg"));
    QCOMPARE(ui->filepathValue->text(), QStringLiteral("/Office PC/Pictures"));
    // The preview from the service, the revisions listed by the window.
    QTRY_VERIFY_WITH_TIMEOUT(!details->isAnimating(), 20000);
    QVERIFY(!ui->iconLabel->pixmap(Qt::ReturnByValue).isNull());
    QTRY_VERIFY_WITH_TIMEOUT(ui->tableView->isVisible(), 20000);
    QCOMPARE(details->revisionProxy()->rowCount(ui->tableView->rootIndex()), 3);
    QVERIFY(m_account.requestsFor(kPictures + "/a.jpg", "") >= 1);
    // The neighbours' previews are asked for before they are shown.
    QTRY_COMPARE_WITH_TIMEOUT(thumbRequests("b.png"), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(thumbRequests("c.jpg"), 1, 20000);
    // The cache is keyed by content hash and size class. Waiting for the entry, not just for the
    // request, makes the next step independent of timing.
    QTRY_VERIFY_WITH_TIMEOUT(ImageLoader::global()->isCached(m_account.md5s.value("b.png"), 2), 20000);
    QTest::keyClick(details, Qt::Key_Right);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("b.png"));
    // Checked without waiting: the preview comes from the cache, so no loading state appears, and
    // the request count below stays at 1.
    QVERIFY(!details->isAnimating());
    QCOMPARE(thumbRequests("b.png"), 1);
    // Backwards past the first image wraps to the last.
    QTest::mouseClick(ui->prevButton, Qt::LeftButton);
    QTest::mouseClick(ui->prevButton, Qt::LeftButton);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("c.jpg"));
    // The broken picture is tried five times, then given up; the window works on.
    QTest::mouseClick(ui->prevButton, Qt::LeftButton);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("broken.jpg"));
    QTRY_COMPARE_WITH_TIMEOUT(details->loadErrors(), ywFileDetailDialog::MaxLoadErrors, 20000);
    QVERIFY(!details->isAnimating());
    // Giving up on one picture must not block the walk: the next one after broken.jpg loads as
    // usual.
    QTest::mouseClick(ui->nextButton, Qt::LeftButton);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("c.jpg"));
    QTRY_VERIFY_WITH_TIMEOUT(!details->isAnimating(), 20000);

    // The dialog deletes itself after closing, so the plain pointer would dangle; QPointer turns
    // null instead.
    QPointer<ywFileDetailDialog> alive(details);
    QTest::keyClick(details, Qt::Key_Escape);
    QTRY_VERIFY(alive.isNull());
    QVERIFY(!m_window->fileDetailDialog());
    QVERIFY(!m_window->isChildLocked());
}

void TestFileDetailsWindows::olderRevisionDownloadOpensTheWizardForThatRow()
{
    // Set before the wizard opens, because it takes its target folder from here; the job's path is
    // compared with it below.
    YWSettings::instance()->setLastDownloadLocation(m_dir.path());
    ywFileDetailDialog *details = openDetails(QStringLiteral("a.jpg"));
    QVERIFY(details);
    QTableView *revisions = details->form()->tableView;
    QTRY_COMPARE_WITH_TIMEOUT(details->revisionProxy()->rowCount(revisions->rootIndex()), 3, 20000);
    // Rows run from newest to oldest, so with three revisions row 2 is revision 1, the content
    // stored under "a.jpg#1".
    QPushButton *download = rowButton(revisions, 2, QStringLiteral("downloadButton"));
    QVERIFY(download);
    QTest::mouseClick(download, Qt::LeftButton);
    QTRY_VERIFY(!m_window->fileDetailDialog());
    ywDownloadWizardContinue *wizard = m_window->downloadWizard();
    QVERIFY(wizard);
    // The details window has gone but the lock remains, now held for the wizard.
    QVERIFY(m_window->isChildLocked());
    // Connected before the click, so the signal cannot slip by.
    QSignalSpy started(manager(), &appservices::WindowManager::download_job_started);
    QTRY_VERIFY_WITH_TIMEOUT(wizard->form()->startDownloadButton->isEnabled(), 20000);
    QCOMPARE(wizard->job().total.files, 1);
    QTest::mouseClick(wizard->form()->startDownloadButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, 20000);
    const DownloadJobDescription job = started.value(0).value(0).value<DownloadJobDescription>();
    QCOMPARE(job.path, m_dir.path());
    // The job manager takes the job; the oldest revision lands.
    Downloads downloads(YWSettings::instance()->appDir() + QStringLiteral("/db"));
    QSignalSpy done(&downloads.jm, &Jobmanager::completed_download_queue);
    // The job is handed over by hand, since this manager was created by the test and is not
    // connected to the window.
    downloads.jm.addDownloadJob(job);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QCOMPARE(md5Of(m_dir.path() + QStringLiteral("/a.jpg")), m_account.md5s.value("a.jpg#1"));
    // Guards the check above: if both revisions had the same content, a download of the wrong one
    // would pass unnoticed.
    QVERIFY(m_account.md5s.value("a.jpg#1") != m_account.md5s.value("a.jpg"));
    // The service was asked for revision 1 by number, and only once.
    QCOMPARE(m_account.requestsFor(kPictures + "/a.jpg", "revision=1"), 1);
}

// notes.txt has two revisions. Sharing starts from the older row 1 and unsharing from row 0, so
// the link is seen to belong to the file and not to one revision.
void TestFileDetailsWindows::shareAndUnshareFromTheDetails()
{
    ywFileDetailDialog *details = openDetails(QStringLiteral("notes.txt"));
    QVERIFY(details);
    QTableView *revisions = details->form()->tableView;
    QTRY_COMPARE_WITH_TIMEOUT(details->revisionProxy()->rowCount(revisions->rootIndex()), 2, 20000);
    QCOMPARE(rowButton(revisions, 1, "shareButton")->text(), QStringLiteral("Share"));
    QTest::mouseClick(rowButton(revisions, 1, "shareButton"), Qt::LeftButton);
    QTRY_VERIFY(!m_window->fileDetailDialog());
    YSharedFileDialog *share = m_window->shareDialog();
    QVERIFY(share);
    QVERIFY(m_window->isChildLocked());
    // The link the emulator made, shown and copied.
    QTRY_VERIFY_WITH_TIMEOUT(share->form()->copyButton->isVisible(), 20000);
    QVERIFY(m_account.requestsFor(kPictures + "/notes.txt", "mode=enableShare") == 1);
    QString link;
    // The link is copied out inside the callback, so the store is not used after withStore()
    // returns.
    m_account.emulator().withStore([&](yemu::Store &store) {
        link = store.publicLink(kPictures + "/notes.txt");
    });
    // Must come first, because endsWith() is true for an empty string and the next check would
    // then prove nothing.
    QVERIFY(!link.isEmpty());
    QVERIFY2(share->publicUrl().endsWith(link), qPrintable(share->publicUrl() + " / " + link));
    QVERIFY(share->publicUrl().startsWith(QLatin1String("https://")));
    QVERIFY(share->form()->label->text().contains(QStringLiteral("href=\"%1\"").arg(share->publicUrl())));
    // Emptied first, so text left from earlier cannot pass for a successful copy.
    QApplication::clipboard()->clear();
    QTest::mouseClick(share->form()->copyButton, Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), share->publicUrl());
    // The table shows the proxy, so its index has to be mapped to the source model before
    // getItem() can use it. The item is kept and checked again after unsharing.
    treeItem *file = m_window->browserModel()->getItem(m_window->browserProxy()->mapToSource(rowNamed("notes.txt")));
    QVERIFY(file && file->isShared());
    QTest::mouseClick(share->form()->closeButton, Qt::LeftButton);
    QTRY_VERIFY(!m_window->shareDialog());
    QVERIFY(!m_window->isChildLocked());

    // Unshare from the details: the link goes on the emulator and in the row.
    details = openDetails(QStringLiteral("notes.txt"));
    QVERIFY(details);
    revisions = details->form()->tableView;
    QTRY_COMPARE_WITH_TIMEOUT(details->revisionProxy()->rowCount(revisions->rootIndex()), 2, 20000);
    QCOMPARE(rowButton(revisions, 0, "shareButton")->text(), QStringLiteral("Unshare"));
    QTest::mouseClick(rowButton(revisions, 0, "shareButton"), Qt::LeftButton);
    // The row changes only after the service has answered, hence the wait; the request and the
    // store are checked after it.
    QTRY_VERIFY_WITH_TIMEOUT(!file->isShared(), 20000);
    QCOMPARE(m_account.requestsFor(kPictures + "/notes.txt", "mode=disableShare"), 1);
    m_account.emulator().withStore([&](yemu::Store &store) {
        link = store.publicLink(kPictures + "/notes.txt");
    });
    QVERIFY(link.isEmpty());
    QVERIFY(!m_window->isChildLocked());
}

void TestFileDetailsWindows::viewerFromThePreview()
{
    ywFileDetailDialog *details = openDetails(QStringLiteral("a.jpg"));
    QVERIFY(details);
    // The preview has to be loaded first, since the viewer is expected to begin with it.
    QTRY_VERIFY_WITH_TIMEOUT(!details->isAnimating(), 20000);
    QTest::mouseDClick(details->form()->iconLabel, Qt::LeftButton);
    QPointer<YFullScreenImageViewer> viewer = details->viewer();
    QVERIFY(viewer);
    QVERIFY(viewer->isFullScreen());
    // Class 0 means nothing is shown yet. The viewer then starts with the class 2 preview and
    // replaces it with class 3 once that has been fetched.
    QTRY_VERIFY(viewer->shownClass() != 0);
    QCOMPARE(viewer->shownClass(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(viewer->shownClass(), 3, 20000);
    QTRY_VERIFY(viewer->isActiveWindow());
    // Left from a.jpg wraps to c.jpg, the same ring as in the details window, and Right leads
    // back.
    QTest::keyClick(viewer, Qt::Key_Left);
    QTRY_COMPARE(viewer->currentItem()->name(), QStringLiteral("c.jpg"));
    QTest::keyClick(viewer, Qt::Key_Right);
    QTRY_COMPARE(viewer->currentItem()->name(), QStringLiteral("a.jpg"));
    QTest::keyClick(viewer, Qt::Key_Escape);
    QTRY_VERIFY(viewer.isNull());
    // Escape closes the viewer alone; the details window behind it stays open.
    QVERIFY(m_window->fileDetailDialog());
}

QTEST_MAIN(TestFileDetailsWindows)
#include "tst_filedetailswindows.moc"
