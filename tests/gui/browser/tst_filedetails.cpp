// The file details window, the full-screen viewer and the share window over
// the browser's tree, with previews from the in-process emulator through
// the process-wide image loader and cache.

#include "filedetailsfixture.h"

#include "capturedlog.h"
#include "filedetailsforms.h"
#include "imageloader.h"
#include "imagewalk.h"
#include "treemodel.h"
#include "whitelabel.h"
#include "yfullscreenimageviewer.h"
#include "ynetworkaccessmanager.h"
#include "ysharedfiledialog.h"
#include "ywfiledetaildialog.h"
#include "ywmodelfilterproxy.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

using namespace browsertest;

namespace {

// Written without a leading slash, the form the image loader, the request counter and the share
// window are given. Code that needs an absolute path puts the slash in front.
const QString kPictures = QStringLiteral("alice/Office PC/Pictures");

// A listing of plain files by name, as the reader gives it (the walk only
// looks at names and kinds).
YWListing filesNamed(const QStringList &names)
{
    YWListing listing;
    int n = 0;
    for (const QString &name : names) {
        YWFile file;
        file.name = name;
        file.currentRevision.number = 1;
        file.currentRevision.state = QStringLiteral("COMPLETED");
        // A running number in hexadecimal, padded with zeros to the 32 digits of an MD5: the first
        // file gets 31 zeros and a 1. Each file in a listing thus has its own sum.
        file.currentRevision.md5 = QStringLiteral("%1").arg(++n, 32, 16, QLatin1Char('0'));
        listing.files.append(file);
    }
    return listing;
}

// Joins the button captions of each row, for example "Download+Share". The buttons live in the
// widget set on column 3. A row without one adds "(none)" and ends the list there, so a comparison
// fails visibly instead of crashing.
QStringList buttonTexts(QTableView *view, const QModelIndex &root)
{
    QStringList texts;
    for (int row = 0; row < view->model()->rowCount(root); ++row) {
        QWidget *editor = view->indexWidget(view->model()->index(row, 3, root));
        if (!editor)
            return texts << QStringLiteral("(none)");
        QStringList pair;
        for (QPushButton *b : editor->findChildren<QPushButton *>())
            pair << b->text();
        texts << pair.join(QLatin1Char('+'));
    }
    return texts;
}

// Finds the button by its object name, not its caption, so the share button is found whether it
// reads Share or Unshare. Returns null if the row has no widget or the widget has no such button.
QPushButton *rowButton(QTableView *view, const QModelIndex &root, int row, const QString &name)
{
    QWidget *editor = view->indexWidget(view->model()->index(row, 3, root));
    return editor ? editor->findChild<QPushButton *>(name) : nullptr;
}

} // namespace

// The emulated account and the network manager last for the whole run, while host window, tree,
// image loader and thumbnail folder are renewed around every test. A test usually starts with
// openDetails, which lists the Pictures folder on first use and answers the dialog's requests for
// revisions. The tests then drive the forms and compare them with the tree, the loader's cache and
// the requests the emulator has recorded.
class TestFileDetails : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void imageWalk_data();
    void imageWalk();
    void folderText_data();
    void folderText();
    void imageDetailsShowPreviewRevisionsAndWalkTheFolder();
    void documentGetsTheSmallPanelWithoutImageActions();
    void lowHostGetsASmallerPreview();
    void backToACachedImageWhileTheNextLoadsStopsTheDots();
    void revisionButtonsDownloadAndShareTheFile();
    void failedPreviewIsTriedFiveTimesThenGivenUp();
    void otherCallersFailuresAreNotRetried();
    void contextMenuOpensWhereItWasAsked();
    void viewerShowsTheCachedPictureThenTheOriginal();
    void shareWindowAsksAndShowsTheLink();
    void shareWindowShowsAnErrorWithoutCopy();
    void urlLine_data();
    void urlLine();
    void emulatorServesEachRevisionByNumber();

private:
    QModelIndex listPictures();
    QModelIndex fileIndex(const QString &name);
    ywFileDetailDialog *openDetails(const QString &name);
    int thumbRequests(const QString &name);

    SeededAccount m_account;
    std::unique_ptr<YNetworkAccessManager> m_network;
    std::unique_ptr<treeModel> m_model;
    // Parent of the details and share windows, so destroying it destroys those that are still
    // open.
    std::unique_ptr<QWidget> m_host;
    // A plain index into the current m_model, meaningless once that model is gone. listPictures
    // sets both together, so it has to run before fileIndex is used.
    QModelIndex m_pictures;
};

void TestFileDetails::initTestCase()
{
    // QSignalSpy can record the treeItem pointer carried by startSharing only if the type is known
    // to the meta-object system.
    qRegisterMetaType<treeItem *>();
    QVERIFY(m_account.startSeeded());
    QVERIFY(seedPictures(m_account));
    m_network = std::make_unique<YNetworkAccessManager>();
}

void TestFileDetails::cleanupTestCase()
{
    // The process-wide loader is released before the network manager is destroyed, and the stub is
    // shut down after both.
    ImageLoader::releaseGlobal();
    m_network.reset();
    Yftp::stub::shutdown();
}

void TestFileDetails::init()
{
    m_host = std::make_unique<QWidget>();
    // High enough for the full 610 pixel panel of an image. A test that wants a lower host resizes
    // it before opening a dialog, as the size is passed to the constructor.
    m_host->resize(645, 650);
    // Keeps widgets away from the screen's origin, where local and global positions would coincide
    // and the context menu test would prove nothing.
    m_host->move(120, 80);
    m_host->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_host.get()));
}

void TestFileDetails::cleanup()
{
    // The order matters: dialogs hold pointers and indexes into the tree, so the host with its
    // dialogs goes before m_model.
    m_host.reset();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // The full-screen viewer has no parent and does not go with the host, so one left open by
        // a failed test is deleted by hand. topLevelWidgets returns a copy of the list, which
        // makes deleting inside the loop possible.
        if (qobject_cast<YFullScreenImageViewer *>(w))
            delete w;
    }
    // Windows that were closed with deleteLater are destroyed now, while the tree they refer to
    // still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_model.reset();
    ImageLoader::releaseGlobal();
    // With loader and thumbnail folder gone, the next test starts with no cached pictures.
    // Clearing the recorded requests below lets its counts start at zero.
    QDir(YWSettings::instance()->appDir() + QStringLiteral("/THUMBCACHE")).removeRecursively();
    m_account.emulator().clearFaults();
    m_account.emulator().clearRequests();
}

// The Pictures folder listed through the stub and the reader.
QModelIndex TestFileDetails::listPictures()
{
    // Builds a new tree and fills it level by level, since a folder's row can be found only after
    // its parent has been listed. Indexes into an earlier tree become invalid.
    m_model = std::make_unique<treeModel>(m_network.get(), m_account.list("/alice"));
    const QModelIndex pc = m_model->index(rowOf(*m_model, QModelIndex(), "Office PC"), 0);
    m_model->insertChildren(m_model->getItem(pc), m_account.list(m_model->getItem(pc)->rootPath()));
    const QModelIndex pictures = m_model->index(rowOf(*m_model, pc, "Pictures"), 0, pc);
    m_model->insertChildren(m_model->getItem(pictures), m_account.list(m_model->getItem(pictures)->rootPath()));
    m_pictures = pictures;
    return pictures;
}

QModelIndex TestFileDetails::fileIndex(const QString &name)
{
    return m_model->index(rowOf(*m_model, m_pictures, name), 0, m_pictures);
}

// A details window over the host, answered as the main window answers
// loadRevisions: the file's listing goes into the tree, then modelRefreshed.
ywFileDetailDialog *TestFileDetails::openDetails(const QString &name)
{
    // The tree is built once per test and kept for further dialogs. A change made between two
    // calls, such as marking a file as shared, is therefore seen by the next dialog.
    if (!m_model)
        listPictures();
    const QModelIndex index = fileIndex(name);
    auto *dialog = new ywFileDetailDialog(m_model.get(), index, m_model->getItem(index), m_host->size(), m_host.get());
    treeModel *model = m_model.get();
    // Connected only after the constructor has run, so it relies on the dialog emitting
    // loadRevisions later. The dialog is also the context object, so the connection ends with it.
    connect(dialog, &ywFileDetailDialog::loadRevisions, dialog, [this, model, dialog](QString path, QModelIndex at) {
        // The rows have to be in the tree before modelRefreshed is called, because the dialog then
        // shows what it finds below that index.
        model->insertChildren(model->getItem(at), m_account.list(path));
        dialog->modelRefreshed(at);
    });
    dialog->show();
    return dialog;
}

// Counts the preview requests for one file since the requests were last cleared. The ts=WL part of
// the query tells them from requests for the original.
int TestFileDetails::thumbRequests(const QString &name)
{
    return m_account.requestsFor(kPictures + QLatin1Char('/') + name, QStringLiteral("ts=WL"));
}

void TestFileDetails::imageWalk_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("search");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<QString>("expected");
    const QStringList folder{"a.jpg", "notes.txt", "b.png", "c.JPG", "d.doc"};
    QTest::newRow("next skips what is no image") << folder << false << "a.jpg" << true << "b.png";
    // From c.JPG the walk skips d.doc, passes the end and the ".." row and stops at a.jpg. The
    // capital extension must count as an image too, or the previous row's test in the other
    // direction could not end on c.JPG.
    QTest::newRow("next wraps past the end and the .. row") << folder << false << "c.JPG" << true << "a.jpg";
    QTest::newRow("previous wraps before the start") << folder << false << "a.jpg" << false << "c.JPG";
    QTest::newRow("no other image keeps it") << QStringList{"x.txt", "only.png", "y.pdf.txt"} << false << "only.png"
                                              << true << "only.png";
    // Here row 0 is a real file. A walk that skipped the first row blindly would miss s1.jpg when
    // it wraps.
    QTest::newRow("search results have no .. row") << QStringList{"s1.jpg", "s2.txt", "s3.png"} << true << "s3.png"
                                                   << true << "s1.jpg";
}

void TestFileDetails::imageWalk()
{
    QFETCH(QStringList, names);
    QFETCH(bool, search);
    QFETCH(QString, from);
    QFETCH(bool, forward);
    QFETCH(QString, expected);
    // Even an empty listing gives the model a top row, which serves as the folder when no search
    // is asked for.
    treeModel model(m_network.get(), YWListing());
    QModelIndex parent;
    if (search) {
        QList<YWFile *> files;
        for (const YWFile &f : filesNamed(names).files)
            files << new YWFile(f);
        // insertSearch returns the row of the new search entry at the top level; the files become
        // its children.
        parent = model.index(model.insertSearch(files, QStringLiteral("s")), 0);
    } else {
        model.insertChildren(model.getItem(model.index(0, 0)), filesNamed(names)); // the Photos root
        parent = model.index(0, 0);
        // Makes sure the ".." row really exists; otherwise the wrapping rows would pass without
        // ever having to step over it.
        QCOMPARE(parent.model()->index(0, 0, parent).data().toString(), QStringLiteral(".."));
    }
    const QModelIndex start = model.index(rowOf(model, parent, from), 0, parent);
    const QModelIndex found = imagewalk::neighbour(&model, start, forward);
    QCOMPARE(found.data().toString(), expected);
}

// The file name and the leading account name are dropped. For an archive path the folder above the
// archive goes as well, whatever its case, while the remaining text keeps its own spelling. The
// last row shows that this does not apply to other folders at that level.
void TestFileDetails::folderText_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("backed-up folder") << "alice/Office PC/Documents/a.jpg" << "/Office PC/Documents";
    QTest::newRow("archive") << "alice/Yelvo/archive/photos/a.jpg" << "/archive/photos";
    QTest::newRow("archive, other case") << "alice/yelvo/ARCHIVE/a.jpg" << "/ARCHIVE";
    QTest::newRow("sync area stays") << "alice/Yelvo/Sync/x/a.jpg" << "/Yelvo/Sync/x";
}

void TestFileDetails::folderText()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(ywFileDetailDialog::folderText(path), expected);
}

// Covers one image dialog from opening to closing: dots, preview, revisions, prefetched
// neighbours, a full walk round the folder and Close. The images in order are a.jpg, b.png,
// broken.jpg and c.jpg.
void TestFileDetails::imageDetailsShowPreviewRevisionsAndWalkTheFolder()
{
    ywFileDetailDialog *dialog = openDetails("a.jpg");
    Ui::ywFileDetailDialog *ui = dialog->form();
    QCOMPARE(ui->FrameWidget->size(), QSize(600, 610));
    QCOMPARE(dialog->size(), m_host->size());
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("a.jpg"));
    QCOMPARE(ui->filepathValue->text(), QStringLiteral("/Office PC/Pictures"));
    // First the dots in the preview, then the picture from the service.
    QVERIFY(dialog->isAnimating());
    QVERIFY(ui->iconLabel->pixmap(Qt::ReturnByValue).isNull());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isAnimating(), 20000);
    const QPixmap preview = ui->iconLabel->pixmap(Qt::ReturnByValue);
    QVERIFY(!preview.isNull());
    // The preview area is 315 pixels high at full size. The lower bound shows that the picture
    // fills it rather than appearing as a small thumbnail.
    QVERIFY(preview.height() <= 315 && preview.height() >= 300);
    QCOMPARE(thumbRequests("a.jpg"), 1);

    // The three revisions, newest first, each with its buttons.
    QTRY_VERIFY(ui->tableView->isVisible());
    QVERIFY(!ui->loadingRevisionLabel->isVisible());
    const QModelIndex root = ui->tableView->rootIndex();
    QCOMPARE(dialog->revisionProxy()->rowCount(root), 3);
    QCOMPARE(buttonTexts(ui->tableView, root), (QStringList{"Download+Share", "Download+Share", "Download+Share"}));

    // Both neighbours are asked for before they are shown.
    QTRY_COMPARE_WITH_TIMEOUT(thumbRequests("b.png"), 1, 20000);
    // c.jpg is the neighbour on the other side, because going back from a.jpg wraps to the last
    // image of the folder.
    QTRY_COMPARE_WITH_TIMEOUT(thumbRequests("c.jpg"), 1, 20000);
    ImageLoader *loader = ImageLoader::global();
    // Class 2 is the large preview, class 3 the original. Waiting for the cache entry is what
    // allows the test to demand b.png without a loading label directly after the click.
    QTRY_VERIFY_WITH_TIMEOUT(loader->isCached(m_account.md5s.value("b.png"), 2), 20000);

    // Next shows b.png at once from the cache; then the broken file; the
    // walk wraps past notes.txt and ".." back to a.jpg.
    QTest::mouseClick(ui->nextButton, Qt::LeftButton);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("b.png"));
    QVERIFY(!ui->loadingLabel->isVisible());
    // Still one request, the one made ahead; showing the picture did not ask again.
    QCOMPARE(thumbRequests("b.png"), 1);
    QTest::mouseClick(ui->nextButton, Qt::LeftButton);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("broken.jpg"));
    QTest::mouseClick(ui->nextButton, Qt::LeftButton);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("c.jpg"));
    QTest::mouseClick(ui->nextButton, Qt::LeftButton);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("a.jpg"));
    QTest::mouseClick(ui->prevButton, Qt::LeftButton);
    QCOMPARE(ui->filenameLabel->text(), QStringLiteral("c.jpg"));
    // The revisions shown are those of the file shown.
    QTRY_COMPARE(dialog->revisionProxy()->mapToSource(ui->tableView->rootIndex()), fileIndex("c.jpg"));
    QCOMPARE(dialog->revisionProxy()->rowCount(ui->tableView->rootIndex()), 1);

    QSignalSpy closed(dialog, &ywFileDetailDialog::closedByUser);
    // The dialog destroys itself after Close, so the raw pointer may dangle once events run; the
    // QPointer can still be asked.
    QPointer<ywFileDetailDialog> alive(dialog);
    QTest::mouseClick(ui->pushButton, Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
    QTRY_VERIFY(alive.isNull());
}

// A file that is no image gets a panel of 300 instead of 610 pixels, no preview request and no
// menu actions, but its revisions are listed as usual.
void TestFileDetails::documentGetsTheSmallPanelWithoutImageActions()
{
    ywFileDetailDialog *dialog = openDetails("notes.txt");
    Ui::ywFileDetailDialog *ui = dialog->form();
    QCOMPARE(ui->FrameWidget->size(), QSize(600, 300));
    QVERIFY(!ui->iconLabel->isVisible());
    QVERIFY(!ui->horizontalWidget->isVisible());
    QVERIFY(dialog->menuActions().isEmpty());
    QVERIFY(!dialog->isAnimating());
    // Checked before any events are processed, so the revisions have not been delivered yet and
    // the label is still up.
    QVERIFY(ui->loadingRevisionLabel->isVisible());
    QTRY_COMPARE(dialog->revisionProxy()->rowCount(ui->tableView->rootIndex()), 2);
    QVERIFY(ui->tableView->isVisible());
    QCOMPARE(thumbRequests("notes.txt"), 0);
    // Escape closes it.
    QSignalSpy closed(dialog, &ywFileDetailDialog::closedByUser);
    m_host->activateWindow();
    QTest::keyClick(dialog, Qt::Key_Escape);
    QCOMPARE(closed.count(), 1);
}

// The main window may be as low as 400 pixels: the preview gives way, so
// that the revisions and Close stay inside the window.
void TestFileDetails::lowHostGetsASmallerPreview()
{
    // Resized before the dialog is opened, because its constructor takes the host's size.
    m_host->resize(745, 400);
    ywFileDetailDialog *dialog = openDetails("a.jpg");
    Ui::ywFileDetailDialog *ui = dialog->form();
    QCOMPARE(ui->FrameWidget->height(), 380);
    // The panel loses 230 pixels, from 610 down to 380, and the preview gives up all of them: 315
    // - 230 leaves 85.
    QCOMPARE(dialog->previewSize().height(), 315 - 230);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isAnimating(), 20000);
    QVERIFY(ui->iconLabel->pixmap(Qt::ReturnByValue).height() <= dialog->previewSize().height());
    QTRY_VERIFY(ui->tableView->isVisible());
    // The button's rectangle is brought into the dialog's coordinates, since its own position is
    // relative to its direct parent.
    const QRect close(ui->pushButton->mapTo(dialog, QPoint(0, 0)), ui->pushButton->size());
    QVERIFY(dialog->rect().contains(close));
    QVERIFY(ui->tableView->height() >= 60);
}

void TestFileDetails::backToACachedImageWhileTheNextLoadsStopsTheDots()
{
    // Holds back b.png for three seconds. The fault is added before the dialog opens, because the
    // neighbour is already requested while a.jpg is on display. The pattern is a regular
    // expression, hence the escaped dot.
    yemu::Fault slow;
    slow.kind = yemu::Fault::Delay;
    slow.pathPattern = QStringLiteral("Pictures/b\\.png");
    slow.delayMs = 3000;
    m_account.emulator().addFault(slow);
    ywFileDetailDialog *dialog = openDetails("a.jpg");
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isAnimating(), 20000);
    // Guards the test itself: if b.png were already cached, Next would show it at once and there
    // would be no dots to stop.
    QVERIFY(!ImageLoader::global()->isCached(m_account.md5s.value("b.png"), 2));
    QTest::mouseClick(dialog->form()->nextButton, Qt::LeftButton);
    QVERIFY(dialog->isAnimating());
    QVERIFY(dialog->form()->loadingLabel->isVisible());
    QTest::mouseClick(dialog->form()->prevButton, Qt::LeftButton);
    QCOMPARE(dialog->form()->filenameLabel->text(), QStringLiteral("a.jpg"));
    // No waiting here on purpose: the cached picture has to end the animation within the click,
    // not when the delayed answer for b.png arrives.
    QVERIFY(!dialog->isAnimating());
    QVERIFY(!dialog->form()->loadingLabel->isVisible());
    QVERIFY(!dialog->form()->iconLabel->pixmap(Qt::ReturnByValue).isNull());
}

void TestFileDetails::revisionButtonsDownloadAndShareTheFile()
{
    // Download on the older revision: the window closes, then names that row.
    {
        ywFileDetailDialog *dialog = openDetails("a.jpg");
        QTableView *view = dialog->form()->tableView;
        QTRY_COMPARE(dialog->revisionProxy()->rowCount(view->rootIndex()), 3);
        QSignalSpy download(dialog, &ywFileDetailDialog::startDownloading);
        QSignalSpy closed(dialog, &ywFileDetailDialog::closedByUser);
        // Rows run from newest to oldest, so of three revisions row 0 is number 3 and row 2 is
        // number 1.
        QPushButton *button = rowButton(view, view->rootIndex(), 2, "downloadButton");
        QVERIFY(button);
        button->click();
        QCOMPARE(closed.count(), 1);
        QCOMPARE(download.count(), 1);
        const QModelIndex revision = download.first().at(0).toModelIndex();
        // The index in the signal belongs to the tree and not to the table's proxy; its parent is
        // the file whose revision was chosen.
        QCOMPARE(revision.parent(), fileIndex("a.jpg"));
        QCOMPARE(m_model->getItem(revision)->revisionNumber(), 1);
        QCOMPARE(m_model->getItem(revision)->md5(), m_account.md5s.value("a.jpg#1"));
    }
    // Destroys a dialog that is waiting for deletion before the next one opens on the same tree.
    // The block above has ended by then, so its spies are already gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A file not shared offers Share on every row, which asks to share the file.
    {
        ywFileDetailDialog *dialog = openDetails("notes.txt");
        QTableView *view = dialog->form()->tableView;
        QTRY_COMPARE(dialog->revisionProxy()->rowCount(view->rootIndex()), 2);
        QSignalSpy start(dialog, &ywFileDetailDialog::startSharing);
        rowButton(view, view->rootIndex(), 1, "shareButton")->click();
        QCOMPARE(start.count(), 1);
        // The click was on the second row, yet the index is that of the file: sharing concerns the
        // file as a whole and not one revision.
        QCOMPARE(start.first().at(0).toModelIndex(), fileIndex("notes.txt"));
        QCOMPARE(start.first().at(1).value<treeItem *>(), m_model->getItem(fileIndex("notes.txt")));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A shared file offers Unshare on every row, which asks to stop sharing it.
    {
        // Set on the tree item before the dialog is made, so the buttons are built from the new
        // state. openDetails keeps the existing tree, otherwise the flag would be lost.
        m_model->getItem(fileIndex("notes.txt"))->setShared(true);
        ywFileDetailDialog *dialog = openDetails("notes.txt");
        QTableView *view = dialog->form()->tableView;
        QTRY_COMPARE(dialog->revisionProxy()->rowCount(view->rootIndex()), 2);
        QCOMPARE(buttonTexts(view, view->rootIndex()), (QStringList{"Download+Unshare", "Download+Unshare"}));
        QSignalSpy stop(dialog, &ywFileDetailDialog::stopSharing);
        QSignalSpy start(dialog, &ywFileDetailDialog::startSharing);
        rowButton(view, view->rootIndex(), 0, "shareButton")->click();
        QCOMPARE(stop.count(), 1);
        QCOMPARE(start.count(), 0);
        QCOMPARE(stop.first().at(0).toModelIndex(), fileIndex("notes.txt"));
    }
}

void TestFileDetails::failedPreviewIsTriedFiveTimesThenGivenUp()
{
    // c.jpg first, then back to its broken neighbour: a second display of an
    // image that is not cached.
    ywFileDetailDialog *dialog = openDetails("c.jpg");
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isAnimating(), 20000);
    // Opening c.jpg also fetches its neighbours, broken.jpg among them. Those requests must be
    // finished before the record is cleared, or they would be added to the five counted below.
    QTRY_COMPARE_WITH_TIMEOUT(ImageLoader::global()->pendingCount(), 0, 20000);
    m_account.emulator().clearRequests();
    CapturedLog log;
    QTest::mouseClick(dialog->form()->prevButton, Qt::LeftButton);
    QCOMPARE(dialog->form()->filenameLabel->text(), QStringLiteral("broken.jpg"));
    QTRY_COMPARE_WITH_TIMEOUT(dialog->loadErrors(), 5, 20000);
    // Given up: nothing more is on its way for it.
    QCOMPARE(ImageLoader::global()->pendingCount(), 0);
    QCOMPARE(thumbRequests("broken.jpg"), 5);
    // Five attempts give four retry messages and one for giving up, because the last failure
    // starts no new request.
    QCOMPARE(log.count("... Retrying"), 4);
    QCOMPARE(log.count("... Giving up"), 1);
    QVERIFY(!dialog->isAnimating());
    QVERIFY(!dialog->isWaitingForPreview());
    QVERIFY(!dialog->form()->iconLabel->pixmap(Qt::ReturnByValue).isNull()); // the file-type icon
    // Still usable: the next image comes.
    QTest::mouseClick(dialog->form()->nextButton, Qt::LeftButton);
    QCOMPARE(dialog->form()->filenameLabel->text(), QStringLiteral("c.jpg"));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isAnimating(), 20000);
    // The error count belongs to the image on display and starts again from zero with the next
    // one.
    QCOMPARE(dialog->loadErrors(), 0);
    QCOMPARE(log.count("... Giving up"), 1);
}

// The dialog listens to a loader shared by the whole process, so it also hears of failures it did
// not cause. It must count and retry only those of the preview it is waiting for.
void TestFileDetails::otherCallersFailuresAreNotRetried()
{
    ywFileDetailDialog *dialog = openDetails("a.jpg");
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isAnimating(), 20000);
    // Walking back and forth displays uncached images again and again.
    QTest::mouseClick(dialog->form()->nextButton, Qt::LeftButton);
    QTest::mouseClick(dialog->form()->prevButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isAnimating(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(ImageLoader::global()->pendingCount(), 0, 20000);
    m_account.emulator().clearRequests();
    // Another caller's preview fails: asked once, reported once, not retried here.
    ImageLoader *loader = ImageLoader::global();
    QSignalSpy failed(loader, &ImageLoader::errorLoadingImage);
    // Goes straight to the shared loader, with the same path, sum and class the dialog would use
    // for its neighbour, so only the dialog's own state can tell the two cases apart.
    loader->load(kPictures + "/broken.jpg", m_account.md5s.value("broken.jpg"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 20000);
    QCOMPARE(loader->pendingCount(), 0);
    QCOMPARE(dialog->loadErrors(), 0);
    QCOMPARE(thumbRequests("broken.jpg"), 1);
}

void TestFileDetails::contextMenuOpensWhereItWasAsked()
{
    ywFileDetailDialog *dialog = openDetails("a.jpg");
    QLabel *preview = dialog->form()->iconLabel;
    const QPoint inside(40, 30);
    // Emits the signal directly with a point in the label's own coordinates. The menu has to
    // translate it to screen coordinates before it opens.
    emit preview->customContextMenuRequested(inside);
    QMenu *menu = dialog->contextMenu();
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(menu->pos(), preview->mapToGlobal(inside));
    // Shows that the comparison above means something: if both points were equal, an untranslated
    // position would pass as well.
    QVERIFY(preview->mapToGlobal(inside) != inside);
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(texts, (QStringList{"Next image", "Previous image", "-", "Toggle Full Screen", "-", "Close"}));
    // Triggers the first entry to show that the menu is wired to the same walk as the Next button.
    menu->actions().at(0)->trigger();
    QCOMPARE(dialog->form()->filenameLabel->text(), QStringLiteral("b.png"));
    menu->close();
}

void TestFileDetails::viewerShowsTheCachedPictureThenTheOriginal()
{
    ywFileDetailDialog *dialog = openDetails("a.jpg");
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isAnimating(), 20000);
    // The preview's requests are dropped, so the single mode=bin request expected below can only
    // come from the viewer.
    m_account.emulator().clearRequests();
    QTest::mouseDClick(dialog->form()->iconLabel, Qt::LeftButton);
    // The viewer destroys itself when it is closed, so it is held in a QPointer and tested for
    // null afterwards.
    QPointer<YFullScreenImageViewer> viewer = dialog->viewer();
    QVERIFY(viewer);
    QVERIFY(viewer->isFullScreen());
    QVERIFY(viewer->windowFlags() & Qt::BypassWindowManagerHint);
    QVERIFY(!viewer->parent());
    // The large picture at once, then the original from the service.
    QTRY_VERIFY(viewer->shownClass() != 0);
    QCOMPARE(viewer->shownClass(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(viewer->shownClass(), 3, 20000);
    QCOMPARE(m_account.requestsFor(kPictures + "/a.jpg", "mode=bin"), 1);
    const QPixmap shown = viewer->form()->iconLabel->pixmap(Qt::ReturnByValue);
    QVERIFY(!shown.isNull());
    QVERIFY(shown.width() <= viewer->width() && shown.height() <= viewer->height());
    // One side has to match the screen exactly while neither exceeds it, which means the picture
    // is scaled to fit with its proportions kept.
    QVERIFY(shown.width() == viewer->width() || shown.height() == viewer->height());
    // The neighbours' originals are fetched ahead.
    QTRY_COMPARE_WITH_TIMEOUT(m_account.requestsFor(kPictures + "/b.png", "mode=bin"), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(m_account.requestsFor(kPictures + "/c.jpg", "mode=bin"), 1, 20000);
    // Waits until b.png's original is in the cache; only then can Right be expected to show class
    // 3 without dots.
    QTRY_VERIFY_WITH_TIMEOUT(ImageLoader::global()->isCached(m_account.md5s.value("b.png"), 3), 20000);

    // The window has the keyboard: Right steps on, and b.png's original is shown at once.
    QTRY_VERIFY(viewer->isActiveWindow());
    QTest::keyClick(viewer, Qt::Key_Right);
    QTRY_COMPARE(viewer->currentItem()->name(), QStringLiteral("b.png"));
    QTRY_COMPARE(viewer->shownClass(), 3);
    QVERIFY(!viewer->isAnimating());
    QTest::keyClick(viewer, Qt::Key_Left);
    QTRY_COMPARE(viewer->currentItem()->name(), QStringLiteral("a.jpg"));
    QSignalSpy closed(viewer.data(), &YFullScreenImageViewer::closedByUser);
    QTest::keyClick(viewer, Qt::Key_Escape);
    QCOMPARE(closed.count(), 1);
    QTRY_VERIFY(viewer.isNull());
    // The details window stays.
    QVERIFY(dialog->isVisible());

    // Ctrl+Return opens it again; a double click on the picture closes it.
    m_host->activateWindow();
    // The viewer had the keyboard before, so the host must be active again before the shortcut is
    // sent to the dialog.
    QTRY_VERIFY(m_host->isActiveWindow());
    QTest::keyClick(dialog, Qt::Key_Return, Qt::ControlModifier);
    viewer = dialog->viewer();
    QVERIFY(viewer);
    QTRY_COMPARE(viewer->shownClass(), 3);
    QTest::mouseDClick(viewer->form()->iconLabel, Qt::LeftButton);
    QTRY_VERIFY(viewer.isNull());
}

void TestFileDetails::shareWindowAsksAndShowsTheLink()
{
    const QString path = kPictures + "/a.jpg";
    auto *dialog = new YSharedFileDialog("a.jpg", path, m_host->size(), m_host.get());
    dialog->show();
    Ui::YSharedFileDialog *ui = dialog->form();
    QCOMPARE(ui->label->text(), QStringLiteral("Loading url..."));
    QVERIFY(!ui->copyButton->isVisible());
    QSignalSpy ask(dialog, &YSharedFileDialog::shareFile);
    // The spy is attached after show and the wait counts only later signals, so the request has to
    // come from the event loop and not from the constructor or from show.
    QVERIFY(ask.wait());
    QCOMPARE(ask.first(), (QList<QVariant>{path, true}));

    // An answer for another file changes nothing.
    dialog->gotShareReply(kPictures + "/b.png", "/s/other", true, false);
    QVERIFY(!ui->copyButton->isVisible());

    dialog->gotShareReply(path, "/s/Ab3", true, false);
    // The reply brings only the path part; scheme and host are put in front of it by the dialog.
    const QString expected = QStringLiteral("https://") + WhiteLabel::instance()->webHostShare() + "/s/Ab3";
    QCOMPARE(dialog->publicUrl(), expected);
    QVERIFY(ui->label->text().contains(QStringLiteral("<a href=\"%1\"").arg(expected)));
    QVERIFY(ui->copyButton->isVisible());
    QApplication::clipboard()->clear();
    QTest::mouseClick(ui->copyButton, Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), expected);
    // Cleared again so that the second click has to fill the clipboard itself, which shows that
    // the button works more than once.
    QApplication::clipboard()->clear();
    QTest::mouseClick(ui->copyButton, Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), expected);

    QSignalSpy closed(dialog, &YSharedFileDialog::closedByUser);
    QTest::mouseClick(ui->closeButton, Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
}

void TestFileDetails::shareWindowShowsAnErrorWithoutCopy()
{
    const QString path = kPictures + "/a.jpg";
    auto *dialog = new YSharedFileDialog("a.jpg", path, m_host->size(), m_host.get());
    dialog->show();
    // A link is passed along with the failure on purpose: it must neither be shown nor be kept in
    // publicUrl.
    dialog->gotShareReply(path, "/s/Ab3", false, true);
    QCOMPARE(dialog->form()->label->text(),
             QStringLiteral("An error occurred when attempting to create a public url. Please try again "));
    QVERIFY(!dialog->form()->copyButton->isVisible());
    QVERIFY(dialog->publicUrl().isEmpty());
}

void TestFileDetails::urlLine_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    const QString colour = WhiteLabel::instance()->accentColor();
    QTest::newRow("https is a link") << "https://share.example/s/x1"
                                     << QStringLiteral("<a href=\"https://share.example/s/x1\" style=\"color:%1\">"
                                                       "https://share.example/s/x1</a>")
                                            .arg(colour);
    // The ampersand has to be escaped in the href attribute as well as in the visible text, since
    // both are parsed as rich text.
    QTest::newRow("ampersand is escaped in the link")
        << "https://share.example/s/a&b"
        << QStringLiteral("<a href=\"https://share.example/s/a&amp;b\" style=\"color:%1\">"
                          "https://share.example/s/a&amp;b</a>")
               .arg(colour);
    // Although it begins with https, this address stays plain text: its quote would end the href
    // attribute and what follows would be read as markup. The characters are shown escaped.
    QTest::newRow("quotes and tags are no link") << "https://share.example/s/\"><b>x"
                                                 << "https://share.example/s/&quot;&gt;&lt;b&gt;x";
    QTest::newRow("http is plain text") << "http://share.example/s/x1" << "http://share.example/s/x1";
    // No scheme other than https becomes a link, and the tag is escaped so that it is displayed
    // and not interpreted.
    QTest::newRow("script is plain text") << "javascript:alert(1)<i>" << "javascript:alert(1)&lt;i&gt;";
}

void TestFileDetails::urlLine()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    QCOMPARE(YSharedFileDialog::urlLineText(address), expected);
}

// An older revision's content and picture, by its number.
void TestFileDetails::emulatorServesEachRevisionByNumber()
{
    const QString path = QStringLiteral("/") + kPictures + "/a.jpg";
    const auto md5Of = [](const QByteArray &bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    };
    QCOMPARE(md5Of(m_account.raw(path, {{"mode", "bin"}, {"revision", "1"}})), m_account.md5s.value("a.jpg#1"));
    // Without a revision parameter the newest one is served, which is number 3 for this file.
    QCOMPARE(md5Of(m_account.raw(path, {{"mode", "bin"}})), m_account.md5s.value("a.jpg#3"));
    const auto colourOf = [](const QByteArray &jpeg) {
        const QImage image = QImage::fromData(jpeg, "JPG");
        // Samples one pixel near the lower right corner. Data that is no image gives an invalid
        // colour whose channels read as 0; each expected colour has a channel of 128, so the
        // comparison then fails as it should.
        return image.isNull() ? QColor() : image.pixelColor(image.width() - 4, image.height() - 4);
    };
    const auto near = [](const QColor &a, const QColor &b) {
        // JPEG compression shifts colours slightly, so up to 23 per channel is accepted. The three
        // expected colours differ from each other by 128 in at least one channel and cannot be
        // confused.
        return qAbs(a.red() - b.red()) < 24 && qAbs(a.green() - b.green()) < 24 && qAbs(a.blue() - b.blue()) < 24;
    };
    QVERIFY(near(colourOf(m_account.raw(path, {{"mode", "thumb"}, {"ts", "WL"}, {"revision", "1"}})),
                 QColor(Qt::darkGreen)));
    QVERIFY(near(colourOf(m_account.raw(path, {{"mode", "thumb"}, {"ts", "WL"}, {"revision", "2"}})),
                 QColor(Qt::darkCyan)));
    QVERIFY(near(colourOf(m_account.raw(path, {{"mode", "thumb"}, {"ts", "WL"}})), QColor(Qt::darkMagenta)));
    Error failure;
    // The file has three revisions, so number 9 does not exist and must be reported as an error
    // instead of being answered with the newest picture.
    m_account.raw(path, {{"mode", "thumb"}, {"ts", "WL"}, {"revision", "9"}}, &failure);
    QVERIFY(failure.code() != Error::NoError);
}

QTEST_MAIN(TestFileDetails)
#include "tst_filedetails.moc"
