// The texts and bars the main window's list delegates draw.

#include "downloadmodel.h"
#include "imageloader.h"
#include "mountpoint.h"
#include "treeitem.h"
#include "treemodel.h"
#include "uploadmodel.h"
#include "ynetworkaccessmanager.h"
#include "ywdelegates.h"
#include "ywlisting.h"
#include "ywmodelfilterproxy.h"

#include <QApplication>
#include <QHeaderView>
#include <QSignalSpy>
#include <QListView>
#include <QPixmap>
#include <QStandardItemModel>
#include <QTableView>
#include <QTextDocument>
#include <QtTest>

namespace {

// Builds a folder in a given state without an engine or a disk behind it. Each argument after the
// status lands in one slot of the counts array, and exists stays separate from status, so a row
// can describe a folder that is uploading yet missing.
Mountpoint folder(Mountpoint::StatusName status, int all, int todo, int done, int errors = 0, bool exists = true)
{
    Mountpoint mp(QStringLiteral("Docs"), QStringLiteral("/home/alice/Docs"), Mountpoint::BackupFolder);
    mp.id = 1;
    mp.exists = exists;
    mp.status = status;
    // Each file counts as 1024 bytes, so the size in KB equals the number of files: 10 files are
    // 10240 bytes, drawn as "10.00 KB".
    mp.uploadErrors.counts[Mountpoint::ScanStatusCount] = Count(all, qint64(all) * 1024);
    mp.uploadErrors.counts[Mountpoint::UploadTotalCount] = Count(todo, 0);
    mp.uploadErrors.counts[Mountpoint::UploadDoneCount] = Count(done, 0);
    mp.uploadErrors.counts[Mountpoint::UploadErrorCount] = Count(errors, 0);
    return mp;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a test once per row of
// the function of the same name ending in _data.
class TestDelegates : public QObject
{
    Q_OBJECT

private slots:
    // Runs after the last test but still inside the test run, so the shared image loader goes
    // while the application object exists.
    void cleanupTestCase() { ImageLoader::releaseGlobal(); }
    void folderTexts_data();
    void folderTexts();
    void lockedAccountShowsTheLockAndNoProgress();
    void uploadPercentIsClamped_data();
    void uploadPercentIsClamped();
    void uploadRowsAreDrawnLive();
    void restoreRowsAre40High();
    void shareButtonsForLiveFilesOnly();
};

// The expected texts are plain text without markup. A bar in the status_ column separates pieces
// that must each occur, and an empty status_ means that the line must show nothing.
void TestDelegates::folderTexts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("all");
    QTest::addColumn<int>("todo");
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("errors");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("status_");
    QTest::addColumn<QString>("progress");
    // The percentage counts files that need no upload as finished: 10 files with 4 to send and 2
    // of those sent leave 8 of 10 in place, which is 80.00 %.
    QTest::newRow("uploading") << int(Mountpoint::Uploading) << 10 << 4 << 2 << 0 << true << "10 files ( 10.00 KB )"
                               << "Uploaded 2 / 4 files" << "80.00 %";
    // With a total of zero there is nothing to divide by, so the progress line has to be empty
    // rather than show a number.
    QTest::newRow("uploading, no files counted yet") << int(Mountpoint::Uploading) << 0 << 0 << 0 << 0 << true << ""
                                                     << "Uploaded 0 / 0 files" << "";
    QTest::newRow("up to date") << int(Mountpoint::AllGood) << 3 << 0 << 0 << 0 << true << "3 files ( 3.00 KB )" << ""
                                << "Up to date";
    QTest::newRow("empty folder") << int(Mountpoint::AllGood) << 0 << 0 << 0 << 0 << true << "no files" << ""
                                  << "Up to date";
    // The missing folder must win over its status: it is still marked Uploading, yet only "Not
    // found" may appear.
    QTest::newRow("not found") << int(Mountpoint::Uploading) << 3 << 0 << 0 << 0 << false << "Not found" << ""
                               << "";
    // The 3 failed files do not count as progress: 1 of 5 is sent, hence 20.00 %.
    QTest::newRow("errors while uploading") << int(Mountpoint::Uploading) << 5 << 5 << 1 << 3 << true
                                            << "5 files ( 5.00 KB )" << "Uploaded 1 / 5 files|3 errors|( rightclick to view )"
                                            << "20.00 %";
}

void TestDelegates::folderTexts()
{
    QFETCH(int, status);
    QFETCH(int, all);
    QFETCH(int, todo);
    QFETCH(int, done);
    QFETCH(int, errors);
    QFETCH(bool, exists);
    QFETCH(QString, count);
    QFETCH(QString, status_);
    QFETCH(QString, progress);
    const Mountpoint mp = folder(Mountpoint::StatusName(status), all, todo, done, errors, exists);
    // The delegate returns HTML. Passing it through a text document drops tags and resolves
    // entities, so the comparison sees what a user reads and not how it is marked up.
    auto plain = [](const QString &html) {
        QTextDocument doc;
        doc.setHtml(html);
        return doc.toPlainText();
    };
    QCOMPARE(plain(ywFolderDelegate::countLine(mp)), count);
    const QString statusText = plain(ywFolderDelegate::statusLine(mp, Error()));
    // Pieces are searched for one by one, which leaves the text between them open. Empty parts are
    // skipped, so an empty expectation runs no check here and needs the one below.
    for (const QString &part : status_.split(QLatin1Char('|'), Qt::SkipEmptyParts))
        QVERIFY2(statusText.contains(part), qPrintable(statusText));
    if (status_.isEmpty())
        QVERIFY2(statusText.trimmed().isEmpty(), qPrintable(statusText));
    QCOMPARE(plain(ywFolderDelegate::progressLine(mp, Error())), progress);
}

void TestDelegates::lockedAccountShowsTheLockAndNoProgress()
{
    // These are the numbers that give 80.00 % in the uploading row above, so an empty progress
    // line here can only come from the lock.
    const Mountpoint mp = folder(Mountpoint::Uploading, 10, 4, 2);
    const Error lock(Error::ReadExpireLock, QStringLiteral("expired"));
    QVERIFY(ywFolderDelegate::statusLine(mp, lock).contains(QLatin1String("Your account is locked")));
    QVERIFY(ywFolderDelegate::progressLine(mp, lock).isEmpty());
}

void TestDelegates::uploadPercentIsClamped_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<int>("percent");
    QTest::newRow("half") << 0.5 << 50;
    QTest::newRow("beyond") << 1.3 << 100;
    QTest::newRow("negative") << -0.2 << 0;
    // Every ordered comparison with NaN is false, so a plain range check lets it through, and
    // converting it to int is undefined in C++. It needs its own case to become 0.
    QTest::newRow("not a number") << std::nan("") << 0;
}

void TestDelegates::uploadPercentIsClamped()
{
    QFETCH(double, fraction);
    QFETCH(int, percent);
    QCOMPARE(ywUploadItemDelegate::percent(fraction), percent);
}

namespace {

// The darkest grey in a rectangle of an image: the text drawn there.
int darkest(const QImage &image, const QRect &rect)
{
    // Starts at white, so a rectangle without pixels gives 255. The rectangle must lie inside the
    // image.
    int out = 255;
    // bottom() and right() of a QRect name the last row and column inside it, so the loops include
    // them.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            out = std::min(out, qGray(image.pixel(x, y)));
    return out;
}

} // namespace

void TestDelegates::uploadRowsAreDrawnLive()
{
    // A queued upload as the engine's observer adds it: plain text, drawn
    // as a live row although the model offers its rows for dragging only.
    UploadModel model;
    UploadData queued;
    queued.id = 1;
    queued.name = QStringLiteral("WWWWWWWW.txt");
    queued.path = QStringLiteral("/home/alice/Docs/WWWWWWWW.txt");
    queued.size = 2048;
    model.add(queued);
    QCOMPARE(model.rowCount(), 1);
    // Guards the premise of the test: were the row enabled, the default delegate would draw it in
    // the live colour too and the comparison below would prove nothing.
    QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEnabled));

    // Renders the one row in a fresh view and returns the darkest shade in its name cell. A null
    // delegate leaves the view its own default one, which gives the shade to compare against.
    auto textShade = [&](QAbstractItemDelegate *delegate) {
        QTableView view;
        view.setModel(&model);
        if (delegate)
            view.setItemDelegate(delegate);
        view.resize(600, 200);
        view.show();
        const QImage shot = view.viewport()->grab().toImage();
        // visualRect() is in viewport coordinates, the same as the grabbed image. Trimming 2
        // pixels from each side keeps grid lines and cell edges from being taken for text.
        return darkest(shot, view.visualRect(model.index(0, UploadModel::FileNameColumn)).adjusted(2, 2, -2, -2));
    };
    const int disabled = textShade(nullptr);
    const int drawn = textShade(new ywUploadItemDelegate(&model, &model));
    const int live = QApplication::palette().color(QPalette::Normal, QPalette::Text).value();
    // A lower number is darker, so the delegate's text must be darker than the disabled text.
    QVERIFY2(drawn < disabled, qPrintable(QStringLiteral("%1 %2").arg(drawn).arg(disabled)));
    // The text may miss the palette colour by up to 40 steps: with black text, live is 0 and drawn
    // may be at most 40.
    QVERIFY2(drawn <= live + 40, qPrintable(QStringLiteral("%1 %2").arg(drawn).arg(live)));
}

void TestDelegates::restoreRowsAre40High()
{
    ywTableViewDelegate delegate;
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), QStringLiteral("a rather long file name.txt"));
    // No view fills in the option here, so the font and its metrics are set by hand. The width is
    // measured with them.
    QStyleOptionViewItem option;
    option.font = QApplication::font();
    option.fontMetrics = QFontMetrics(option.font);
    const QSize size = delegate.sizeHint(option, model.index(0, 0));
    QCOMPARE(size.height(), 40);
    // Only the height is fixed. The width must stay what a plain QItemDelegate works out for the
    // same text.
    QCOMPARE(size.width(), QItemDelegate().sizeHint(option, model.index(0, 0)).width());
}

void TestDelegates::shareButtonsForLiveFilesOnly()
{
    // The browser's tree over an account with one device, whose listing
    // holds a folder, a file, a shared file and a deleted file; read by the
    // browser's own listing reader.
    YNetworkAccessManager network;
    const YWListing user = parseMountpointListing(
        QByteArray("<user><username>alice</username><devices><device><name>PC</name><type>WORKSTATION</type>"
                   "</device></devices></user>"));
    treeModel tree(&network, user);
    // Gives a complete revision whose number is the only part that varies, so the files differ
    // just in name, share link and deleted flag.
    auto rev = [](int n) {
        return QByteArray("<currentRevision><number>") + QByteArray::number(n)
               + "</number><state>COMPLETED</state><created>2021-03-04-T05:06:07Z</created>"
                 "<modified>2021-03-04-T05:06:07Z</modified><mime>text/plain</mime><size>10</size>"
                 "<md5>0123456789abcdef0123456789abcdef</md5><updated>2021-03-04-T06:00:00Z</updated>"
                 "</currentRevision>";
    };
    const YWListing listing = parseMountpointListing(
        QByteArray("<folder name=\"PC\"><folders><folder name=\"Sub\"/></folders><files>"
                   "<file name=\"plain.txt\">") + rev(1) + "</file>"
        + "<file name=\"shared.txt\"><publicSharePath>https://example.com/s/1</publicSharePath>" + rev(2) + "</file>"
        + "<file name=\"gone.txt\" deleted=\"true\">" + rev(3) + "</file></files></folder>");
    QVERIFY(!listing.error);
    treeItem *pc = nullptr;
    // The device is looked up by name, so the test does not depend on its row or on what else
    // stands at the top level.
    for (int row = 0; row < tree.rowCount(); ++row)
        if (tree.getItem(tree.index(row, 0))->name() == QLatin1String("PC"))
            pc = tree.getItem(tree.index(row, 0));
    QVERIFY(pc);
    tree.insertChildren(pc, listing);

    ywModelFilterProxy proxy(ywModelFilterProxy::BrowserList);
    proxy.setSourceModel(&tree);
    QTableView view;
    view.setModel(&proxy);
    // The view shows the proxy, so its root must be a proxy index. An index of the tree itself
    // belongs to another model.
    const QModelIndex folder = proxy.mapFromSource(tree.indexOf(pc));
    view.setRootIndex(folder);
    // A view does not take ownership of a delegate set for a column, so the delegate gets the view
    // as its parent.
    auto *delegate = new YSharedFileDelegate(&view);
    view.setItemDelegateForColumn(YSharedFileDelegate::SharedColumn, delegate);
    QSignalSpy clicks(delegate, &YSharedFileDelegate::shareLinkClicked);
    view.resize(700, 300);
    view.show();

    auto cell = [&](int row) { return proxy.index(row, YSharedFileDelegate::SharedColumn, folder); };
    // Without the proxy set, no row gets a button.
    QVERIFY(proxy.rowCount(folder) >= 4);
    view.openPersistentEditor(cell(0));
    QVERIFY(!qobject_cast<QPushButton *>(view.indexWidget(cell(0))));
    // Row 0 is opened again in the loop below. An editor left open would be reused then, still the
    // one made before the proxy was set.
    view.closePersistentEditor(cell(0));

    delegate->setProxyModel(&proxy);
    QMap<QString, QString> buttons; // name -> button text, or "-" for none
    QMap<QString, int> rows;
    for (int row = 0; row < proxy.rowCount(folder); ++row) {
        view.openPersistentEditor(cell(row));
        const QString name = proxy.getItem(cell(row))->name();
        auto *button = qobject_cast<YPushButtonAttr *>(view.indexWidget(cell(row)));
        // Each row must have some editor. Where it is not a button the cast gives null, and the
        // row is recorded as "-".
        QVERIFY(view.indexWidget(cell(row)));
        buttons.insert(name, button ? button->text() : QStringLiteral("-"));
        rows.insert(name, row);
    }
    // A name that never turned up yields an empty string, which matches none of the expectations,
    // so a lost row fails here as well.
    QCOMPARE(buttons.value(QStringLiteral("plain.txt")), QStringLiteral("Share"));
    QCOMPARE(buttons.value(QStringLiteral("shared.txt")), QStringLiteral("Unshare"));
    QCOMPARE(buttons.value(QStringLiteral("gone.txt")), QStringLiteral("-"));
    QCOMPARE(buttons.value(QStringLiteral("Sub")), QStringLiteral("-"));

    // A click reports the row; a language change relabels the button.
    auto *shared = qobject_cast<YPushButtonAttr *>(view.indexWidget(cell(rows.value(QStringLiteral("shared.txt")))));
    // The row comes from the map filled above, since the proxy decides the order of the files.
    QTest::mouseClick(shared, Qt::LeftButton);
    QCOMPARE(clicks.count(), 1);
    QCOMPARE(clicks.first().first().toInt(), rows.value(QStringLiteral("shared.txt")));
    // A wrong label is planted first. Otherwise the button would read "Unshare" whether or not it
    // handled the event.
    shared->setText(QStringLiteral("stale"));
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(shared, &change);
    QCOMPARE(shared->text(), QStringLiteral("Unshare"));
}

QTEST_MAIN(TestDelegates)
#include "tst_delegates.moc"
