/*
 * Walks a seeded account level by level and checks the names, paths, icons, roles and dates of the
 * rows. The account and the network manager live for the whole run, while init() builds a new
 * model, two proxies and their testers before each test and cleanup() removes them again. Within a
 * test, child() finds a row by name and open() fetches the level below it. A level has no rows to
 * find until its parent has been opened, so the tests alternate the two calls from the root
 * downwards.
 */
#include "browserfixture.h"

#include "treemodel.h"
#include "utils.h"
#include "ynetworkaccessmanager.h"
#include "ywmodelfilterproxy.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QtTest>

#include <ctime>

using namespace browsertest;

// The browser tree against the emulator: listings come through the
// file-service stub and the reader, rows change through insertChildren, and
// the model and its proxies are checked by QAbstractItemModelTester all along.
class TestBrowserTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void userListingBuildsDevicesAndRoots();
    void openingEachLevelInsertsRowsOnce();
    void trashPhotosAndArchiveAsTheServiceListsThem();
    void deletedFilesAreGreyAndDatesAreLocal();
    void invalidatedRowListsAgain();
    void toolTipsForFilesWhenTheSettingIsOn();

private:
    QModelIndex open(const QModelIndex &index);
    QModelIndex child(const QModelIndex &parent, const QString &name);

    SeededAccount m_account;
    // The models receive this as a raw pointer, so it has to outlive them; it goes only in
    // cleanupTestCase(), after the last cleanup().
    std::unique_ptr<YNetworkAccessManager> m_network;
    std::unique_ptr<treeModel> m_model;
    std::unique_ptr<ywModelFilterProxy> m_list, m_revisions;
    // Holds one tester for each of the three models of the current test; they watch the models
    // without owning them.
    std::vector<std::unique_ptr<QAbstractItemModelTester>> m_testers;
};

void TestBrowserTree::initTestCase()
{
    // Five hours east of UTC, so that a time read as local is visibly off.
    qputenv("TZ", "XYZ-5");
    // In a POSIX TZ value the sign is reversed, so "XYZ-5" means five hours ahead of UTC. tzset()
    // makes the C library take up the changed variable.
    tzset();
    // If a check fails here, Qt Test runs none of the test functions, so they can rely on the
    // seeded account.
    QVERIFY(m_account.startSeeded());
    QVERIFY(m_account.seedAreas());
    m_network = std::make_unique<YNetworkAccessManager>();
}

void TestBrowserTree::cleanupTestCase()
{
    // The image loader is released while the network manager still exists, and the file-service
    // stub is shut down last.
    ImageLoader::releaseGlobal();
    m_network.reset();
    Yftp::stub::shutdown();
}

void TestBrowserTree::init()
{
    // The user listing is fetched anew for each test, so rows opened in one test are not already
    // loaded in the next.
    const YWListing user = m_account.list(QStringLiteral("/alice"));
    QVERIFY2(!user.error, qPrintable(user.errorString));
    m_model = std::make_unique<treeModel>(m_network.get(), user);
    m_list = std::make_unique<ywModelFilterProxy>(ywModelFilterProxy::BrowserList);
    m_list->setSourceModel(m_model.get());
    m_revisions = std::make_unique<ywModelFilterProxy>(ywModelFilterProxy::RevisionList);
    m_revisions->setSourceModel(m_model.get());
    // The casts give the braced list one element type; pointers to different classes could not
    // form such a list.
    for (QAbstractItemModel *model : {static_cast<QAbstractItemModel *>(m_model.get()),
                                      static_cast<QAbstractItemModel *>(m_list.get()),
                                      static_cast<QAbstractItemModel *>(m_revisions.get())})
        m_testers.push_back(std::make_unique<QAbstractItemModelTester>(model));
}

void TestBrowserTree::cleanup()
{
    // The order is the reverse of init(): the testers go before the models they watch, and the
    // proxies before their source model.
    m_testers.clear();
    m_revisions.reset();
    m_list.reset();
    m_model.reset();
    // Objects handed to deleteLater() are freed only when their event is delivered. Sending these
    // events now keeps leftovers of one test from lasting into the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Lists an item's server path through the production road and hands the
// listing to the model, as the Restore page does when the user opens it.
QModelIndex TestBrowserTree::open(const QModelIndex &index)
{
    // Without an item there is no path to list, so an invalid index comes back and nothing is
    // requested.
    treeItem *item = m_model->getItem(index);
    if (!item)
        return QModelIndex();
    Error failure;
    const YWListing listing = m_account.list(item->rootPath(), &failure);
    // Two failures are possible, one of the request and one of the document. Both only warn, and
    // what was read is still inserted, so the test fails at its own row comparison with the cause
    // already in the log.
    if (failure.code() != Error::NoError || listing.error)
        qWarning("listing of %s: %s %s", qPrintable(item->rootPath()), qPrintable(failure.message()),
                 qPrintable(listing.errorString));
    m_model->insertChildren(item, listing);
    // Handing the index back lets calls nest, as in open(child(open(...), "Camera")).
    return index;
}

QModelIndex TestBrowserTree::child(const QModelIndex &parent, const QString &name)
{
    // An unknown name, or a parent not opened yet, gives an invalid index instead of a failure at
    // this point.
    const int row = rowOf(*m_model, parent, name);
    return row < 0 ? QModelIndex() : m_model->index(row, 0, parent);
}

void TestBrowserTree::userListingBuildsDevicesAndRoots()
{
    // The service's own area (the device "Yelvo" of type "Yelvo") stays hidden.
    QCOMPARE(childNames(*m_model, QModelIndex()),
             (QStringList{"Office PC", "Phone", "Photos", "Archive", "Trash"}));
    // The devices come first among the top rows; Photos, Archive and Trash follow them.
    const QModelIndex pc = child(QModelIndex(), "Office PC");
    QVERIFY(m_model->getItem(pc)->isDevice());
    QCOMPARE(m_model->getItem(pc)->iconPath(), QStringLiteral(":/restore-ui/roots/desktop.png"));
    QCOMPARE(m_model->getItem(child(QModelIndex(), "Phone"))->iconPath(), QStringLiteral(":/restore-ui/roots/phone.png"));
    // The role is true for a device and for the Archive, but false for the Trash, although the
    // Archive and the Trash both lie below "alice/Yelvo".
    QVERIFY(pc.data(treeModel::DeviceOrArchiveRole).toBool());
    QVERIFY(child(QModelIndex(), "Archive").data(treeModel::DeviceOrArchiveRole).toBool());
    QVERIFY(!child(QModelIndex(), "Trash").data(treeModel::DeviceOrArchiveRole).toBool());
    // Item paths begin with the account name and have no leading slash, unlike the "/alice" passed
    // to list() in init().
    QCOMPARE(child(QModelIndex(), "Trash").data(treeModel::PathRole).toString(), QStringLiteral("alice/Yelvo/Trash"));
    QCOMPARE(child(QModelIndex(), "Archive").data(treeModel::PathRole).toString(),
             QStringLiteral("alice/Yelvo/archive"));
    // Every icon is one of ours and draws.
    for (int row = 0; row < m_model->rowCount(); ++row)
        QVERIFY(!m_model->index(row, 0).data(Qt::DecorationRole).value<QIcon>().pixmap(32).isNull());
    QCOMPARE(m_list->columnCount(), 4);
    QCOMPARE(m_list->headerData(3, Qt::Horizontal).toString(), QStringLiteral("Shared"));
    QCOMPARE(m_revisions->columnCount(), 4);
    // A proxy of a kind that is neither list has no columns at all, instead of falling back to
    // those of the source model.
    ywModelFilterProxy other(1);
    other.setSourceModel(m_model.get());
    QCOMPARE(other.columnCount(), 0);
}

void TestBrowserTree::openingEachLevelInsertsRowsOnce()
{
    const QModelIndex pc = child(QModelIndex(), "Office PC");
    // The second pass fetches and inserts the same listing again, which must not add a second set
    // of rows.
    for (int i = 0; i < 2; ++i)
        open(pc);
    // An opened device or folder starts with a ".." row, so its row count is one more than its
    // number of entries.
    QCOMPARE(childNames(*m_model, pc), (QStringList{"..", "Documents", "Music"}));
    QVERIFY(m_model->getItem(pc)->isLoaded());

    const QModelIndex documents = child(pc, "Documents");
    for (int i = 0; i < 2; ++i)
        open(documents);
    QCOMPARE(childNames(*m_model, documents),
             (QStringList{"..", "Old", "Reports", "broken.jpg", "diagram.png", "notes.txt", "photo.jpg"}));
    // Outside the Trash a deleted folder still has its row and is told apart only by its flag.
    QVERIFY(m_model->getItem(child(documents, "Old"))->isDeleted());

    // A folder: only completed files outside the Trash.
    const QModelIndex reports = child(documents, "Reports");
    for (int i = 0; i < 2; ++i)
        open(reports);
    QCOMPARE(childNames(*m_model, reports),
             (QStringList{"..", "gone.txt", "q1 & q2 <draft>.txt", "summary.pdf"}));
    treeItem *pdf = m_model->getItem(child(reports, "summary.pdf"));
    QCOMPARE(pdf->iconPath(), QStringLiteral(":/restore-ui/mime/pdf.png"));
    QCOMPARE(pdf->rootPath(), QStringLiteral("alice/Office PC/Documents/Reports/summary.pdf"));
    // The expected checksum comes from the seeding, so the value is followed from the emulator
    // through the reader into the item.
    QCOMPARE(pdf->md5(), m_account.md5s.value("Office PC/Documents/Reports/summary.pdf"));

    // A file: its revisions, each once.
    const QModelIndex notes = child(documents, "notes.txt");
    for (int i = 0; i < 3; ++i)
        open(notes);
    // A file's children are its revisions alone, without a ".." row, so two revisions give two
    // rows however often the file is opened.
    QCOMPARE(m_model->rowCount(notes), 2);
    QList<qint64> numbers;
    for (int row = 0; row < 2; ++row) {
        treeItem *revision = m_model->getItem(m_model->index(row, 0, notes));
        QVERIFY(revision->isRevision());
        numbers << revision->revisionNumber();
    }
    // The newest revision comes first, so row 0 is revision 2 and row 1 is revision 1.
    QCOMPARE(numbers, (QList<qint64>{2, 1}));
    // Column 6 of the source model holds the bare revision number and column 2 the formatted size.
    // Row 1 is the older revision, whose text is 12 bytes long.
    QCOMPARE(m_model->index(1, 6, notes).data().toLongLong(), qint64(1));
    QCOMPARE(m_model->index(1, 2, notes).data().toString(), format_size(12));
    QVERIFY(m_model->flags(m_model->index(0, 3, notes)) & Qt::ItemIsEditable);
    QCOMPARE(m_model->pathForIndex(notes), QStringLiteral("alice/Office PC/Documents/notes.txt"));
}

void TestBrowserTree::trashPhotosAndArchiveAsTheServiceListsThem()
{
    const auto names = [this](const QModelIndex &parent) { return childNames(*m_model, parent); };
    // The Trash: the devices and folders on the way to what was deleted, and that.
    const QModelIndex trash = open(child(QModelIndex(), "Trash"));
    QCOMPARE(names(trash), (QStringList{"..", "Office PC", "Phone"}));
    const QModelIndex pc = open(child(trash, "Office PC"));
    QCOMPARE(names(pc), (QStringList{"..", "Documents"}));
    const QModelIndex documents = open(child(pc, "Documents"));
    QCOMPARE(names(documents), (QStringList{"..", "Old", "Reports"}));
    QVERIFY(m_model->getItem(child(documents, "Old"))->isDeleted());
    // Reports is listed only because it leads to gone.txt, so its own flag must stay clear, while
    // Old was deleted itself.
    QVERIFY(!m_model->getItem(child(documents, "Reports"))->isDeleted());
    const QModelIndex reports = open(child(documents, "Reports"));
    QCOMPARE(names(reports), (QStringList{"..", "gone.txt"}));
    // A path in the Trash is the original device path put below "alice/Yelvo/Trash".
    QCOMPARE(m_model->getItem(child(reports, "gone.txt"))->rootPath(),
             QStringLiteral("alice/Yelvo/Trash/Office PC/Documents/Reports/gone.txt"));
    QCOMPARE(names(open(child(documents, "Old"))), (QStringList{"..", "old.txt"}));

    // In the Trash every state shows: the image of the deleted folder that
    // never completed, and the deleted image's revision that never did.
    const QModelIndex camera = open(child(open(child(trash, "Phone")), "Camera"));
    QCOMPARE(names(camera), (QStringList{"..", "Burst", "edited.jpg"}));
    const QModelIndex burst = open(child(camera, "Burst"));
    QCOMPARE(names(burst), (QStringList{"..", "b1.jpg", "b2.jpg"}));
    // The deleted state of the folder has to show on each image inside it, whether or not that
    // image completed.
    for (const char *name : {"b1.jpg", "b2.jpg"}) {
        QVERIFY(m_model->getItem(child(burst, name))->isInTrash());
        QVERIFY(m_model->getItem(child(burst, name))->isDeleted());
    }
    const QModelIndex edited = open(child(camera, "edited.jpg"));
    QCOMPARE(m_model->rowCount(edited), 2);

    // The same entries outside the Trash: only what completed.
    const QModelIndex outside = open(child(open(child(QModelIndex(), "Phone")), "Camera"));
    QVERIFY(m_model->getItem(child(outside, "Burst"))->isDeleted());
    QCOMPARE(names(open(child(outside, "Burst"))), (QStringList{"..", "b1.jpg"}));
    const QModelIndex editedOutside = open(child(outside, "edited.jpg"));
    // Of the two revisions seen in the Trash one is left here, and it keeps its number 2 instead
    // of being counted anew from 1.
    QCOMPARE(m_model->rowCount(editedOutside), 1);
    QCOMPARE(m_model->getItem(m_model->index(0, 0, editedOutside))->revisionNumber(), qint64(2));

    // Photos: every image outside the Trash, each at its own path.
    const QModelIndex photos = open(child(QModelIndex(), "Photos"));
    // The order is not by name over the whole list: the three images from Office PC come before
    // beach.jpg from the Phone. The deleted edited.jpg does not appear.
    QCOMPARE(names(photos),
             (QStringList{"..", "broken.jpg", "diagram.png", "photo.jpg", "beach.jpg", "scan.png"}));
    // The path leads to the device folder and not to one below Photos, so opening or downloading
    // the row addresses the real file.
    QCOMPARE(m_model->getItem(child(photos, "photo.jpg"))->rootPath(),
             QStringLiteral("alice/Office PC/Documents/photo.jpg"));
    QCOMPARE(m_model->getItem(child(photos, "photo.jpg"))->md5(),
             m_account.md5s.value("Office PC/Documents/photo.jpg"));

    // The Archive: a stored area like a backed-up folder.
    const QModelIndex archive = open(child(QModelIndex(), "Archive"));
    QCOMPARE(names(archive), (QStringList{"..", "2019"}));
    const QModelIndex year = open(child(archive, "2019"));
    QCOMPARE(names(year), (QStringList{"..", "scan.png"}));
    QCOMPARE(m_model->getItem(child(year, "scan.png"))->rootPath(), QStringLiteral("alice/Yelvo/archive/2019/scan.png"));
}

void TestBrowserTree::deletedFilesAreGreyAndDatesAreLocal()
{
    const QModelIndex pc = child(QModelIndex(), "Office PC");
    open(pc);
    const QModelIndex documents = child(pc, "Documents");
    open(documents);
    const QModelIndex reports = child(documents, "Reports");
    open(reports);

    // The colour is read through the proxy, so the source index has to be mapped first; the same
    // file gets no colour from the revision proxy.
    const QModelIndex gone = m_list->mapFromSource(child(reports, "gone.txt"));
    const QModelIndex kept = m_list->mapFromSource(child(reports, "summary.pdf"));
    QCOMPARE(gone.data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
    QVERIFY(!kept.data(Qt::ForegroundRole).isValid());
    QVERIFY(!m_revisions->mapFromSource(child(reports, "gone.txt")).data(Qt::ForegroundRole).isValid());
    QCOMPARE(kept.siblingAtColumn(1).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));

    // The service's times are UTC; the list shows them in local time.
    const QString expected = QLocale::system().toString(
        QDateTime::fromSecsSinceEpoch(kModified, Qt::UTC).toLocalTime(), QLocale::ShortFormat);
    // Column 2 of the list proxy is the modification time, formatted in the system's short form.
    QCOMPARE(kept.siblingAtColumn(2).data().toString(), expected);
    // The proxy's getItem() takes a proxy index and reaches the same item as the model does.
    treeItem *pdf = m_list->getItem(kept);
    QCOMPARE(pdf->modified(), kModified);
    QCOMPARE(pdf->created(), kModified - 3600);
    // This checks the test's own footing. 05:06 UTC must read as 10:06; if the time zone had not
    // taken effect, local time and UTC could agree and the date comparison above would prove
    // nothing.
    QCOMPARE(QDateTime::fromSecsSinceEpoch(kModified).toString("HH:mm"), QStringLiteral("10:06"));
}

void TestBrowserTree::invalidatedRowListsAgain()
{
    const QModelIndex pc = child(QModelIndex(), "Office PC");
    open(pc);
    // The three rows are "..", Documents and Music.
    QCOMPARE(m_model->rowCount(pc), 3);
    m_model->invalidateRow(pc);
    QCOMPARE(m_model->rowCount(pc), 0);
    // The loaded flag has to go together with the rows, since a row that still counted as loaded
    // would have no reason to be filled again.
    QVERIFY(!m_model->getItem(pc)->isLoaded());
    open(pc);
    QCOMPARE(childNames(*m_model, pc), (QStringList{"..", "Documents", "Music"}));
}

void TestBrowserTree::toolTipsForFilesWhenTheSettingIsOn()
{
    // The setting is global and is made before each model is built. Running false last leaves the
    // tool tips off when the loop ends normally.
    for (const bool on : {true, false}) {
        YWSettings::instance()->setUseDownloadwizardToolTip(on);
        treeModel model(m_network.get(), m_account.list(QStringLiteral("/alice")));
        // Declared after the model, so it is destroyed before the model it watches.
        QAbstractItemModelTester tester(&model);
        treeItem *pc = model.getItem(model.index(rowOf(model, QModelIndex(), "Office PC"), 0));
        model.insertChildren(pc, m_account.list(pc->rootPath()));
        // insertChildren() works with items and the lookups with indexes, so the item is turned
        // back into its index here.
        const QModelIndex pcIndex = model.indexOf(pc);
        const QModelIndex documents = model.index(rowOf(model, pcIndex, "Documents"), 0, pcIndex);
        model.insertChildren(model.getItem(documents), m_account.list(model.getItem(documents)->rootPath()));
        const QModelIndex notes = model.index(rowOf(model, documents, "notes.txt"), 0, documents);
        const QModelIndex reports = model.index(rowOf(model, documents, "Reports"), 0, documents);
        // A folder has no tool tip in either pass, so this check stands outside the branch below.
        QVERIFY(!reports.data(Qt::ToolTipRole).isValid());
        const QString tip = notes.data(Qt::ToolTipRole).toString();
        // One comparison serves both passes: the tip must be filled when the setting is on and
        // empty when it is off.
        QCOMPARE(tip.isEmpty(), !on);
        if (on) {
            QVERIFY2(tip.contains("Full path:\talice/Office PC/Documents/notes.txt"), qPrintable(tip));
            QVERIFY(tip.contains(m_account.md5s.value("Office PC/Documents/notes.txt")));
        }
    }
}

QTEST_MAIN(TestBrowserTree)
#include "tst_browsertree.moc"
