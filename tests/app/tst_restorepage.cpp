// The Restore page of the main window as the application object opens it,
// over the emulator in process: browsing, the bread crumbs, the context
// menu, sharing, the search box with its further pages, the download wizard
// and the download queues window; offscreen.

#include "quietfactory.h"
#include "../gui/browser/browserfixture.h"

#include "applicationstate.h"
#include "downloadqueuemodel.h"
#include "downloadqueuewidget.h"
#include "prompt.h"
#include "searchbutton.h"
#include "traylinks.h"
#include "treemodel.h"
#include "ywdownloadwizardform.h"
#include "whitelabel.h"
#include "windowmanager.h"
#include "ybreadcrumb.h"
#include "yelvoworld.h"
#include "ywdownloadwizardcontinue.h"
#include "ywgui.h"
#include "ywguiform.h"
#include "ywmainwbutton.h"
#include "ywmodelfilterproxy.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

using TestFactory = testapp::QuietFactory;

// The plain listings of one server path the emulator answered.
int listingsOf(yemu::Emulator &emulator, const QString &path)
{
    // The conditional binds last, so a request adds 1 only if the path is equal and the query
    // empty. A search on /alice carries a query and adds 0.
    int n = 0;
    for (const yemu::LoggedRequest &r : emulator.requests())
        n += r.path == QStringLiteral("/yfs") + path && r.query.isEmpty() ? 1 : 0;
    return n;
}

// Matches the start of the label and takes the first hit in menu order, so "Download" fits both
// the single-file and the many-files wording. A null menu gives null, as does a missing label;
// tests use that to check that an action is absent.
QAction *actionNamed(QMenu *menu, const QString &start)
{
    if (!menu)
        return nullptr;
    for (QAction *a : menu->actions()) {
        if (a->text().startsWith(start))
            return a;
    }
    return nullptr;
}

} // namespace

// Each test gets a new world and window, but the account and its emulator serve them all. Shares,
// faults and the request log therefore carry over: a test undoes what it changes on the server,
// and a fixed request count holds only for a path no earlier test has asked for.
class TestRestorePage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void browsingOpensEachLevelOnceAndCrumbsLeadBack();
    void contextMenuFollowsTheSelection();
    void shareUnshareAndCopyThePublicAddress();
    void searchShowsANodeAndFurtherPages();
    void failedSearchWarnsAndARemovedSearchRunsAgain();
    void sameNamesFromSearchResultsAreRefused();
    void downloadOfADeletedFolderReachesTheApplication();
    void trashPhotosAndArchiveFromThePage();
    void downloadQueuesWindowFromTheTransfersPage();
    void listingErrorWarnsAndUnlocksTheWindow();

private:
    ywGui *openRestorePage();
    QModelIndex rowNamed(const QString &name) const;
    void doubleClick(const QString &name);
    QMenu *menuOn(const QString &name);
    void typeSearch(const QString &text);
    // Null when the world's manager is of another type. Needs m_world, so it is usable only
    // between init() and cleanup().
    WindowManager *manager() const { return qobject_cast<WindowManager *>(m_world->windowManager()); }

    browsertest::SeededAccount m_account;
    // Stays empty when an application state already exists, which then is used instead.
    std::unique_ptr<Yelvo::ApplicationState> m_state;
    std::shared_ptr<TestFactory> m_factory;
    YelvoWorld *m_world = nullptr;
    // Not owned here: set by openRestorePage() and cleared in cleanup() once the world is deleted.
    ywGui *m_window = nullptr;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    // Lives as long as the test object, so the download location stored in the settings stays
    // valid across the download tests.
    QTemporaryDir m_dir;
};

void TestRestorePage::initTestCase()
{
    if (!Yelvo::ApplicationState::instance())
        m_state = std::make_unique<Yelvo::ApplicationState>();
    QVERIFY(m_account.startSeeded());
    QVERIFY(m_account.seedAreas());
    YWSettings::instance()->setDevName(QStringLiteral("Office PC"));
    // A second notes.txt, and more search results than one page holds.
    m_account.addFile({"Phone", "Camera", "notes.txt"}, "phone notes\n");
    // Padding to three digits gives bulk-000.txt to bulk-129.txt, so order by name is order by
    // number and bulk-005 falls among the first 100 results.
    for (int i = 0; i < 130; ++i)
        m_account.addFile({"Phone", "Camera", QStringLiteral("bulk-%1.txt").arg(i, 3, 10, QLatin1Char('0'))},
                          QByteArray::number(i));
    // An incomplete one among them: the next page must not start early.
    m_account.emulator().withStore([](yemu::Store &store) {
        store.setRevisionState(QStringLiteral("/alice/Phone/Camera/bulk-005.txt"), 1, QStringLiteral("INCOMPLETE"));
    });
}

void TestRestorePage::cleanupTestCase()
{
    // Process-wide, so released once at the end and not in cleanup(), which runs after each test.
    // The application object still exists at this point.
    ImageLoader::releaseGlobal();
    Yftp::stub::shutdown();
}

void TestRestorePage::init()
{
    m_factory = std::make_shared<TestFactory>();
    m_world = testapp::windowWorld(m_factory);
}

void TestRestorePage::cleanup()
{
    // The tester watches a model of the window, so it goes first; otherwise it would check the
    // model while the world is being torn down.
    m_tester.reset();
    delete m_world;
    m_world = nullptr;
    m_window = nullptr;
    // The zero timer ends the loop almost at once, yet the run delivers what is still queued.
    // Deferred deletions that remain are then sent explicitly, so leftovers of this window do not
    // reach the next test.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Opens the window through the application's own message and returns null if the window or its
// model does not appear, so callers check the result before using m_window.
ywGui *TestRestorePage::openRestorePage()
{
    m_world->message_received(QStringLiteral("openapp"));
    m_window = manager() ? manager()->mainWindow() : nullptr;
    if (!m_window)
        return nullptr;
    (void)QTest::qWaitForWindowExposed(m_window);
    // The model can arrive later than the window, and the tester below needs it.
    if (!QTest::qWaitFor([this] { return m_window->browserModel() != nullptr; }, 20000))
        return nullptr;
    // From here to cleanup() a breach of the item model rules, in whatever step, is reported as a
    // failure of the running test.
    m_tester = std::make_unique<QAbstractItemModelTester>(m_window->browserModel(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The page number doubles as button index and stack index. Setting the stack directly as well
    // makes the Restore page current on return, even if the click takes effect later.
    m_window->navigationButtons().at(ywGui::RestorePage)->forceClickEvent();
    m_window->form()->stackedWidget->setCurrentIndex(ywGui::RestorePage);
    return m_window;
}

// Looks only below the table's present root, so a name from another level gives an invalid index.
// The index belongs to the table's own model and is looked up anew after each navigation.
QModelIndex TestRestorePage::rowNamed(const QString &name) const
{
    QTableView *table = m_window->form()->tableView;
    const QModelIndex root = table->rootIndex();
    const int row = browsertest::rowOf(*table->model(), root, name);
    return row < 0 ? QModelIndex() : table->model()->index(row, 0, root);
}

// A missing name marks the test as failed but returns only from this helper; the calling test goes
// on to its next step.
void TestRestorePage::doubleClick(const QString &name)
{
    QTableView *table = m_window->form()->tableView;
    const QModelIndex at = rowNamed(name);
    QVERIFY2(at.isValid(), qPrintable(name));
    // Must come before visualRect(): the rectangle of a row out of view lies outside the viewport,
    // and the clicks would miss it.
    table->scrollTo(at);
    const QPoint centre = table->visualRect(at).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
}

QMenu *TestRestorePage::menuOn(const QString &name)
{
    QTableView *table = m_window->form()->tableView;
    const QModelIndex at = rowNamed(name);
    if (!at.isValid())
        return nullptr;
    table->scrollTo(at);
    // The signal is emitted by hand with a viewport position, as the view would on a right click.
    // The menu is then hidden so that it does not take input from later steps; its actions can
    // still be triggered.
    emit table->customContextMenuRequested(table->visualRect(at).center());
    QMenu *menu = m_window->restoreContextMenu();
    if (menu)
        menu->hide();
    return menu;
}

void TestRestorePage::typeSearch(const QString &text)
{
    focusLineEdit *field = m_window->searchBox()->field();
    field->setFocus();
    QTest::mouseClick(field, Qt::LeftButton);
    // Follows the click, which would drop a selection. Typing then replaces the old text, so a
    // repeated "report" does not become "reportreport".
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

void TestRestorePage::browsingOpensEachLevelOnceAndCrumbsLeadBack()
{
    QVERIFY(openRestorePage());
    QSignalSpy details(m_window, &ywGui::fileDetailWindowRequested);
    QTableView *table = m_window->form()->tableView;
    QCOMPARE(browsertest::childNames(*table->model(), table->rootIndex()),
             (QStringList{"Office PC", "Phone", "Photos", "Archive", "Trash"}));
    QCOMPARE(m_window->breadCrumbs().size(), 1);
    // A date with two-digit day and hour fits its column on one line.
    const QString date = QLocale::system().toString(QDateTime(QDate(2026, 12, 16), QTime(21, 36, 44)),
                                                    QLocale::ShortFormat);
    // The width is worked out from the system's date format and the table's font, so the check
    // holds for other locales, with 8 pixels to spare.
    QVERIFY(table->horizontalHeader()->sectionSize(2) >= table->fontMetrics().horizontalAdvance(date) + 8);

    doubleClick(QStringLiteral("Office PC"));
    // The root counts as one crumb, so the device makes two and Documents three. Crumbs and rows
    // are waited for separately, as the listing is answered later.
    QTRY_COMPARE(m_window->breadCrumbs().size(), 2);
    QTRY_VERIFY(rowNamed(QStringLiteral("Documents")).isValid());
    doubleClick(QStringLiteral("Documents"));
    QTRY_COMPARE(m_window->breadCrumbs().size(), 3);
    QTRY_VERIFY(rowNamed(QStringLiteral("notes.txt")).isValid());
    QCOMPARE(m_window->breadCrumbs().last()->pathText(), QStringLiteral("Documents"));
    // The last crumb is the folder being shown and leads nowhere; the ones before it are links.
    QVERIFY(!m_window->breadCrumbs().last()->isLinked());
    QVERIFY(m_window->breadCrumbs().at(1)->isLinked());
    const int listed = listingsOf(m_account.emulator(), QStringLiteral("/alice/Office PC/Documents"));
    // Exactly 1 only because this is the first test to open the folder.
    QCOMPARE(listed, 1);

    // Back to the device by its crumb, and in again: no second listing.
    emit m_window->breadCrumbs().at(1)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 2);
    // Checked without waiting: the rows of a level already visited must still be there.
    QVERIFY(rowNamed(QStringLiteral("Music")).isValid());
    doubleClick(QStringLiteral("Documents"));
    QTRY_COMPARE(m_window->breadCrumbs().size(), 3);
    QCOMPARE(listingsOf(m_account.emulator(), QStringLiteral("/alice/Office PC/Documents")), listed);

    // ".." goes up one level; a file opens the details.
    doubleClick(QStringLiteral(".."));
    QTRY_COMPARE(m_window->breadCrumbs().size(), 2);
    doubleClick(QStringLiteral("Documents"));
    QTRY_COMPARE(m_window->breadCrumbs().size(), 3);
    doubleClick(QStringLiteral("notes.txt"));
    // The spy has been listening since the start, so 1 also shows that none of the folders opened
    // above asked for a details window.
    QCOMPARE(details.size(), 1);
    emit m_window->breadCrumbs().at(0)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 1);
    QVERIFY(rowNamed(QStringLiteral("Phone")).isValid());
}

void TestRestorePage::contextMenuFollowsTheSelection()
{
    QVERIFY(openRestorePage());
    doubleClick(QStringLiteral("Office PC"));
    QTRY_VERIFY(rowNamed(QStringLiteral("Documents")).isValid());
    // A right click on a device row opens it instead of a menu.
    doubleClick(QStringLiteral("Documents"));
    QTRY_VERIFY(rowNamed(QStringLiteral("notes.txt")).isValid());
    QTableView *table = m_window->form()->tableView;
    // Entering the folder may leave a selection; without this the menu could speak of more than
    // the one row.
    table->clearSelection();
    QMenu *menu = menuOn(QStringLiteral("notes.txt"));
    QVERIFY(menu);
    QVERIFY(actionNamed(menu, QStringLiteral("Download \"notes.txt\"")));
    QVERIFY(actionNamed(menu, QStringLiteral("View detailed file information"))->isEnabled());
    QVERIFY(actionNamed(menu, QStringLiteral("Share file")));
    QVERIFY(!actionNamed(menu, QStringLiteral("Copy public url")));
    QAction *all = actionNamed(menu, QStringLiteral("Select all"));
    QVERIFY(all && all->isEnabled());
    // One whole row is enough for Start.
    QVERIFY(m_window->form()->startDownloadButton->isEnabled());
    all->trigger();
    const int rows = table->model()->rowCount(table->rootIndex());
    QCOMPARE(table->selectionModel()->selectedRows().size(), rows);
    // The row is already part of the selection, so the menu speaks for all selected rows. Details
    // need a single file, and Select all has nothing left to add.
    menu = menuOn(QStringLiteral("Reports"));
    QVERIFY(menu);
    QVERIFY(actionNamed(menu, QStringLiteral("Download the %1 files and/or folders").arg(rows)));
    QVERIFY(!actionNamed(menu, QStringLiteral("View detailed file information"))->isEnabled());
    QVERIFY(!actionNamed(menu, QStringLiteral("Select all"))->isEnabled());
    QVERIFY(m_window->form()->startDownloadButton->isEnabled());
    // A device row in the selection keeps Start disabled.
    emit m_window->breadCrumbs().at(0)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 1);
    table->selectionModel()->select(rowNamed(QStringLiteral("Phone")),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(!m_window->form()->startDownloadButton->isEnabled());
}

void TestRestorePage::shareUnshareAndCopyThePublicAddress()
{
    QVERIFY(openRestorePage());
    doubleClick(QStringLiteral("Office PC"));
    QTRY_VERIFY(rowNamed(QStringLiteral("Documents")).isValid());
    doubleClick(QStringLiteral("Documents"));
    QTRY_VERIFY(rowNamed(QStringLiteral("summary.pdf")).isValid() || rowNamed(QStringLiteral("notes.txt")).isValid());
    const QString path = QStringLiteral("/alice/Office PC/Documents/notes.txt");
    // Asks the emulator's store and not the window, so the test sees whether the change reached
    // the server. The link is copied out because the store is handed over only inside the
    // callback.
    const auto link = [this, &path] {
        QString l;
        m_account.emulator().withStore([&](yemu::Store &store) { l = store.publicLink(path); });
        return l;
    };
    QVERIFY(link().isEmpty());
    actionNamed(menuOn(QStringLiteral("notes.txt")), QStringLiteral("Share file"))->trigger();
    QTRY_VERIFY(!link().isEmpty());
    QTableView *table = m_window->form()->tableView;
    const QModelIndex row = rowNamed(QStringLiteral("notes.txt"));
    // The server has the link before the window has read the answer, so the item gets a wait of
    // its own.
    QTRY_VERIFY(m_window->browserProxy()->getItem(row)->isShared());
    QCOMPARE(m_window->browserProxy()->getItem(row)->publicUrl(), link());
    QCOMPARE(row.siblingAtColumn(3).data().toString(), QStringLiteral("Shared"));

    // Asked for again after sharing, since the labels follow the state of the file at the time of
    // the right click.
    QMenu *menu = menuOn(QStringLiteral("notes.txt"));
    QVERIFY(actionNamed(menu, QStringLiteral("Unshare file")));
    // Emptied first, so that older clipboard text cannot pass for the copied address.
    QGuiApplication::clipboard()->clear();
    actionNamed(menu, QStringLiteral("Copy public url"))->trigger();
    // The service's web host (the brand's while the service names none) and the link.
    const QString host = traylinks::serviceWebHost(YelvoLinks()).toString();
    QVERIFY(host.startsWith(QLatin1String("https://")));
    // Host and link are joined without a separator, so the stored link has to bring its own
    // leading slash.
    QCOMPARE(QGuiApplication::clipboard()->text(), host + link());

    actionNamed(menuOn(QStringLiteral("notes.txt")), QStringLiteral("Unshare file"))->trigger();
    QTRY_VERIFY(link().isEmpty());
    // The row is looked up in every round of the wait, so a refresh of the listing cannot leave an
    // old index behind.
    QTRY_VERIFY(!m_window->browserProxy()->getItem(rowNamed(QStringLiteral("notes.txt")))->isShared());
    QVERIFY(table->isEnabled());
}

void TestRestorePage::searchShowsANodeAndFurtherPages()
{
    QVERIFY(openRestorePage());
    // Starts on another page to show that a search brings the Restore page forward by itself.
    m_window->form()->stackedWidget->setCurrentIndex(ywGui::BackupPage);
    typeSearch(QStringLiteral("bulk"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->searchBox()->isSearching(), 20000);
    QTRY_COMPARE(m_window->form()->stackedWidget->currentIndex(), int(ywGui::RestorePage));
    treeItem *node = m_window->currentFolder();
    QVERIFY(node && node->isSearchNode());
    QCOMPARE(node->searchText(), QStringLiteral("bulk"));
    QCOMPARE(m_window->breadCrumbs().size(), 2);
    QVERIFY(m_window->breadCrumbs().last()->isSearchMode());
    // One incomplete file of the first page is not shown.
    QCOMPARE(node->childCount(), 99);
    QCOMPARE(m_window->searchBox()->field()->text(), QStringLiteral("bulk"));

    // The end of the page comes into view: the next page, from the 100th result on.
    QTableView *table = m_window->form()->tableView;
    // The 99 files shown are rows 0 to 98. Reading the decoration of the last one asks the model
    // what a painting view would ask, so the test need not wait for a paint.
    const QModelIndex last = table->model()->index(98, 0, table->rootIndex());
    table->scrollTo(last);
    (void)last.data(Qt::DecorationRole);
    // 130 files match and one is incomplete, which leaves 129.
    QTRY_COMPARE_WITH_TIMEOUT(node->childCount(), 129, 20000);
    // The offset counts results sent by the server, 100, and not the 99 rows shown; first=99 would
    // fetch one result twice. A count of 1 also rules out asking for the same page again.
    QCOMPARE(m_account.requestsFor(QStringLiteral("/alice"), QStringLiteral("first=100")), 1);
    QCOMPARE(m_account.requestsFor(QStringLiteral("/alice"), QStringLiteral("first=99")), 0);
    QVERIFY(m_window->breadCrumbs().last()->text().contains(QStringLiteral("Found 129 files")));

    // The root crumb leaves the search, which goes.
    emit m_window->breadCrumbs().at(0)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 1);
    // The search is dropped only after the crumb has been followed, so this is waited for.
    QTRY_COMPARE(m_window->browserModel()->searchCount(), 0);
}

void TestRestorePage::failedSearchWarnsAndARemovedSearchRunsAgain()
{
    QVERIFY(openRestorePage());
    prompt::ScopedScriptedPrompter prompter;
    // Added after the window has opened, since the root listing uses the same path. The anchors
    // keep folders below /alice out of the fault.
    const int fault = m_account.emulator().addFault(yemu::Fault::withStatus(QStringLiteral("^/yfs/alice$"), 500));
    typeSearch(QStringLiteral("summary"));
    QTRY_VERIFY_WITH_TIMEOUT(prompter->count() == 1, 20000);
    m_account.emulator().removeFault(fault);
    QCOMPARE(prompter->asked().first().message.text, QStringLiteral("Error..."));
    // A failed search keeps the text in an enabled field, ready for another try, and leaves no
    // result node behind.
    QVERIFY(m_window->searchBox()->field()->isEnabled());
    QCOMPARE(m_window->searchBox()->field()->text(), QStringLiteral("summary"));
    QCOMPARE(m_window->browserModel()->searchCount(), 0);

    // A search that works, removed, runs again. While it runs the field
    // is disabled and the cross lies over it.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("^/yfs/alice$");
    // Holds the answer back for 400 ms so that the checks below find the search still running.
    // With times at 1, later searches are not slowed.
    slow.delayMs = 400;
    slow.times = 1;
    m_account.emulator().addFault(slow);
    typeSearch(QStringLiteral("report"));
    QVERIFY(m_window->searchBox()->isSearching());
    QVERIFY(!m_window->searchBox()->field()->isEnabled());
    QVERIFY(m_window->searchBox()->overlay()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(m_window->browserModel()->searchCount() == 1, 20000);
    QVERIFY(!m_window->searchBox()->overlay()->isVisible());
    const int asked = m_account.requestsFor(QStringLiteral("/alice"), QStringLiteral("search=report"));
    typeSearch(QStringLiteral("report"));
    // Gives a wrongly sent request time to reach the emulator; without the pause the unchanged
    // count would prove little.
    QTest::qWait(50);
    QCOMPARE(m_account.requestsFor(QStringLiteral("/alice"), QStringLiteral("search=report")), asked);
    emit m_window->breadCrumbs().at(0)->linkClicked();
    // Has to be seen before the next search: while the old results exist, the same text is
    // answered from them with no request.
    QTRY_COMPARE(m_window->browserModel()->searchCount(), 0);
    typeSearch(QStringLiteral("report"));
    QTRY_VERIFY_WITH_TIMEOUT(m_account.requestsFor(QStringLiteral("/alice"), QStringLiteral("search=report")) == asked + 1,
                             20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->browserModel()->searchCount() == 1, 20000);
}

void TestRestorePage::sameNamesFromSearchResultsAreRefused()
{
    QVERIFY(openRestorePage());
    prompt::ScopedScriptedPrompter prompter;
    typeSearch(QStringLiteral("notes"));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->currentFolder() && m_window->currentFolder()->isSearchNode(), 20000);
    QTableView *table = m_window->form()->tableView;
    // The two hits are the notes.txt in Documents and the one added under Phone/Camera in
    // initTestCase().
    QCOMPARE(table->model()->rowCount(table->rootIndex()), 2);
    table->selectAll();
    m_window->form()->startDownloadButton->click();
    // The refusal comes within the click itself, so neither the prompt nor the absent wizard needs
    // a wait.
    QCOMPARE(prompter->count(), 1);
    QVERIFY(prompter->asked().first().message.text.contains(QStringLiteral("several files with the same name")));
    QVERIFY(!m_window->downloadWizard());
    // One of them alone is fine.
    table->clearSelection();
    table->selectionModel()->select(table->model()->index(0, 0, table->rootIndex()),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Takes the way through the context menu, while the refused attempt used the Start button.
    actionNamed(menuOn(table->model()->index(0, 0, table->rootIndex()).data().toString()), QStringLiteral("Download"))
        ->trigger();
    QVERIFY(m_window->downloadWizard());
    m_window->downloadWizard()->on_cancelButton_clicked();
    QTRY_VERIFY(!m_window->isChildLocked());
}

void TestRestorePage::downloadOfADeletedFolderReachesTheApplication()
{
    QVERIFY(m_dir.isValid());
    // Set before the wizard opens, which takes it as the target folder; the job's path is compared
    // with it below.
    YWSettings::instance()->setLastDownloadLocation(m_dir.path());
    QVERIFY(openRestorePage());
    doubleClick(QStringLiteral("Office PC"));
    QTRY_VERIFY(rowNamed(QStringLiteral("Documents")).isValid());
    doubleClick(QStringLiteral("Documents"));
    QTRY_VERIFY(rowNamed(QStringLiteral("Old")).isValid());
    QTableView *table = m_window->form()->tableView;
    QVERIFY(m_window->browserProxy()->getItem(rowNamed(QStringLiteral("Old")))->isDeleted());
    table->selectionModel()->select(rowNamed(QStringLiteral("Old")), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Must exist before the wizard is confirmed, or the signal would be missed.
    QSignalSpy started(manager(), &appservices::WindowManager::download_job_started);
    m_window->form()->startDownloadButton->click();
    ywDownloadWizardContinue *wizard = m_window->downloadWizard();
    QVERIFY(wizard);
    QVERIFY(m_window->isChildLocked());
    // The contents of the folder have to be fetched first, and Start stays disabled until then.
    // The file total is final only after this wait.
    QTRY_VERIFY_WITH_TIMEOUT(wizard->form()->startDownloadButton->isEnabled(), 20000);
    QCOMPARE(wizard->job().total.files, 1);
    QTest::mouseClick(wizard->form()->startDownloadButton, Qt::LeftButton);
    // wait() notices only signals sent after it begins, so the job has to be announced from the
    // event loop and not within the click.
    QVERIFY(started.wait(20000));
    const DownloadJobDescription job = started.value(0).value(0).value<DownloadJobDescription>();
    QCOMPARE(job.path, m_dir.path());
    QCOMPARE(job.total.files, 1);
    QTRY_VERIFY(!m_window->isChildLocked());
    QTRY_VERIFY(!m_window->downloadWizard());
}

void TestRestorePage::trashPhotosAndArchiveFromThePage()
{
    QVERIFY(m_dir.isValid());
    YWSettings::instance()->setLastDownloadLocation(m_dir.path());
    QVERIFY(openRestorePage());
    // Into the Trash, down to a deleted folder; the crumbs count the
    // Trash as one level.
    doubleClick(QStringLiteral("Trash"));
    QTRY_COMPARE(m_window->breadCrumbs().size(), 2);
    QVERIFY(rowNamed(QStringLiteral("Office PC")).isValid());
    // Office PC appears at the root as well; the absence of Photos shows that these rows are the
    // Trash's own.
    QVERIFY(!rowNamed(QStringLiteral("Photos")).isValid());
    doubleClick(QStringLiteral("Office PC"));
    QTRY_VERIFY(rowNamed(QStringLiteral("Documents")).isValid());
    doubleClick(QStringLiteral("Documents"));
    QTRY_VERIFY(rowNamed(QStringLiteral("Old")).isValid());
    // Root, Trash, Office PC and Documents make four crumbs.
    QCOMPARE(m_window->breadCrumbs().size(), 4);
    // This file still exists in the live folder of the same name, so seeing it here would mean
    // that the wrong listing is shown.
    QVERIFY(!rowNamed(QStringLiteral("notes.txt")).isValid());
    QCOMPARE(rowNamed(QStringLiteral("Old")).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
    emit m_window->breadCrumbs().at(1)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 2);
    QVERIFY(rowNamed(QStringLiteral("Phone")).isValid());
    doubleClick(QStringLiteral("Office PC"));
    QTRY_COMPARE(m_window->breadCrumbs().size(), 3);
    doubleClick(QStringLiteral("Documents"));
    QTRY_COMPARE(m_window->breadCrumbs().size(), 4);
    // The folder was entered twice, yet the server was asked once: levels of the Trash are kept
    // like those of a device.
    QCOMPARE(listingsOf(m_account.emulator(), QStringLiteral("/alice/Yelvo/Trash/Office PC/Documents")), 1);

    // The deleted folder from the Trash becomes a job of its file.
    QTableView *table = m_window->form()->tableView;
    table->selectionModel()->select(rowNamed(QStringLiteral("Old")), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QSignalSpy started(manager(), &appservices::WindowManager::download_job_started);
    m_window->form()->startDownloadButton->click();
    ywDownloadWizardContinue *wizard = m_window->downloadWizard();
    QVERIFY(wizard);
    QTRY_VERIFY_WITH_TIMEOUT(wizard->form()->startDownloadButton->isEnabled(), 20000);
    QCOMPARE(wizard->job().total.files, 1);
    QTest::mouseClick(wizard->form()->startDownloadButton, Qt::LeftButton);
    QVERIFY(started.wait(20000));
    QCOMPARE(started.value(0).value(0).value<DownloadJobDescription>().total.files, 1);
    QTRY_VERIFY(!m_window->downloadWizard());

    // Photos: the account's images; Archive: what was archived.
    emit m_window->breadCrumbs().at(0)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 1);
    doubleClick(QStringLiteral("Photos"));
    QTRY_VERIFY(rowNamed(QStringLiteral("beach.jpg")).isValid());
    QVERIFY(rowNamed(QStringLiteral("scan.png")).isValid());
    QVERIFY(!rowNamed(QStringLiteral("b1.jpg")).isValid());
    emit m_window->breadCrumbs().at(0)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 1);
    doubleClick(QStringLiteral("Archive"));
    QTRY_VERIFY(rowNamed(QStringLiteral("2019")).isValid());
    doubleClick(QStringLiteral("2019"));
    QTRY_VERIFY(rowNamed(QStringLiteral("scan.png")).isValid());
    // A scan.png was listed under Photos too; the three crumbs, root, Archive and 2019, show that
    // this one is seen inside the archived folder.
    QCOMPARE(m_window->breadCrumbs().size(), 3);
    emit m_window->breadCrumbs().at(1)->linkClicked();
    QTRY_COMPARE(m_window->breadCrumbs().size(), 2);
    QVERIFY(rowNamed(QStringLiteral("2019")).isValid());
}

void TestRestorePage::downloadQueuesWindowFromTheTransfersPage()
{
    QVERIFY(openRestorePage());
    // Despite its name, this button opens the download queues window.
    m_window->form()->clearDownloadsButton->click();
    // The guarded pointer turns null when the window is deleted, which is how the test notices the
    // end of it after close().
    QPointer<DownloadQueueWidget> queues = m_window->downloadQueueWindow();
    QVERIFY(queues);
    QVERIFY(queues->isVisible());
    m_window->form()->clearDownloadsButton->click();
    // A second click has to bring back the same window and not create another.
    QCOMPARE(m_window->downloadQueueWindow(), queues.data());
    queues->close();
    QTRY_VERIFY(!queues);
    QVERIFY(!m_window->downloadQueueWindow());
}

void TestRestorePage::listingErrorWarnsAndUnlocksTheWindow()
{
    QVERIFY(openRestorePage());
    prompt::ScopedScriptedPrompter prompter;
    // Locked as while a start-up step covers the window.
    m_window->lockForChild(true);
    // Only the Phone folder fails; the root listing has already been answered.
    const int fault = m_account.emulator().addFault(yemu::Fault::withStatus(QStringLiteral("^/yfs/alice/Phone$"), 500));
    doubleClick(QStringLiteral("Phone"));
    QTRY_VERIFY_WITH_TIMEOUT(prompter->count() == 1, 20000);
    m_account.emulator().removeFault(fault);
    QCOMPARE(prompter->asked().first().message.text, QStringLiteral("Network error..."));
    // Nothing here releases the lock taken above, so the error handling must have done it.
    QVERIFY(!m_window->isChildLocked());
    // The failed folder is not entered, so the crumbs stay at the root.
    QCOMPARE(m_window->breadCrumbs().size(), 1);
    // The same folder can be asked for again.
    doubleClick(QStringLiteral("Phone"));
    // Works only if the failed listing was not kept as an empty, finished one.
    QTRY_COMPARE(m_window->breadCrumbs().size(), 2);
}

QTEST_MAIN(TestRestorePage)
#include "tst_restorepage.moc"
