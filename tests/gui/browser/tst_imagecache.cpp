/*
 * Checks an on-disk image cache by itself in temporary folders, then the loader that fills it from
 * an emulated server. The cache tests write entries, drop the cache object and open another on the
 * same folder, so what they compare is the state that reached the index files. The loader tests
 * share one account and one network manager, set up once for the run, and mostly go through
 * ImageLoader::global(), which they fetch after building a treeModel. After each test, cleanup()
 * releases that loader and deletes the cache folder under appDir(), so the next one starts with
 * nothing stored.
 */
#include "browserfixture.h"

#include "imagecache.h"
#include "imageloader.h"
#include "loopbackserver.h"
#include "treemodel.h"
#include "ynetworkaccessmanager.h"
#include "ywmimetypes.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

using namespace browsertest;

namespace {

// Valid keys of 32 hexadecimal digits. Their first two digits differ (01, fe, 00), so their files
// land in different subfolders of the cache.
const QString kMd5A = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kMd5B = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kMd5C = QStringLiteral("00112233445566778899aabbccddeeff");

// Returns paths relative to the folder, sorted because QDirIterator promises no order. Hidden
// files count too, so a leftover of that kind would break an exact comparison. The folder must
// come without a trailing slash, since one character is cut for the separator. A missing folder
// gives an empty list.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next().mid(folder.size() + 1);
    files.sort();
    return files;
}

// A file that cannot be opened reads as empty, so comparing with non-empty content also proves
// that the file exists.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QIcon has no equality operator, so icons are compared as pixels. Drawing them at one size and
// converting to one format keeps a mere format difference from making equal pictures unequal.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(32).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// The thumbnail cache on disk, and the loader against the emulator: the
// thumbnails of a listed folder's images become their rows' icons through
// the production road (the model asks, the loader fetches with makeGetTask).
class TestImageCache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void onlyAnMd5IsAKey_data();
    void onlyAnMd5IsAKey();
    void indexesSurviveARestartAndForget();
    void fullImagesStayWithinTheLimit();
    void startUpPurgesPastTheLimit();
    void isImageFile_data();
    void isImageFile();
    void mimeIcons();
    void thumbnailBecomesIconAndIsFoundAgain();
    void brokenThumbnailFallsBackToTheFileTypeIcon();
    void fullImageIsWrittenAsItArrivesWithinTheLimit();
    void largeThumbnailAnswerFails();
    void imageWithoutAKeyIsShownNotStored();

private:
    QModelIndex listDocuments(treeModel &model);

    SeededAccount m_account;
    // Handed out as a raw pointer to the models and to a loader, so it has to outlive them.
    std::unique_ptr<YNetworkAccessManager> m_network;
};

void TestImageCache::initTestCase()
{
    // When a check fails in initTestCase(), QtTest runs none of the test functions.
    QVERIFY(m_account.startSeeded());
    m_network = std::make_unique<YNetworkAccessManager>();
}

void TestImageCache::cleanupTestCase()
{
    // The loader goes while the network manager still exists, and the emulator is shut down last.
    ImageLoader::releaseGlobal();
    m_network.reset();
    Yftp::stub::shutdown();
}

// QtTest calls this after every test function and data row, failed ones included, so an early
// return from a check still leaves a fresh start for the next test.
void TestImageCache::cleanup()
{
    // Released before its folder is deleted, so no live cache keeps entries for files that are
    // gone.
    ImageLoader::releaseGlobal();
    // Objects handed to deleteLater() are destroyed now instead of lingering into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QDir(YWSettings::instance()->appDir() + QStringLiteral("/THUMBCACHE")).removeRecursively();
    m_account.emulator().clearFaults();
}

void TestImageCache::onlyAnMd5IsAKey_data()
{
    QTest::addColumn<QString>("md5");
    QTest::newRow("climbs out") << QStringLiteral("../../../../tmp/evil0123456789abcdef");
    // 16 + 1 + 15 makes 32 characters, so a check of the length alone would let this key through.
    QTest::newRow("line break adds an index line") << kMd5A.left(16) + QLatin1Char('\n') + kMd5B.left(15);
    QTest::newRow("31 digits") << kMd5A.left(31);
    QTest::newRow("33 digits") << kMd5A + QLatin1Char('0');
    // Also 32 characters long; only the last one, outside the hexadecimal range, gives it away.
    QTest::newRow("not hexadecimal") << kMd5A.left(31) + QLatin1Char('g');
    QTest::newRow("empty") << QString();
}

void TestImageCache::onlyAnMd5IsAKey()
{
    QFETCH(QString, md5);
    QTemporaryDir dir;
    const QByteArray jpeg = imageBytes(Qt::green, "JPG");
    {
        ImageCache cache(dir.path());
        for (int sizeClass = 1; sizeClass <= 3; ++sizeClass) {
            QVERIFY(!cache.storeReply(md5, sizeClass, jpeg));
            QVERIFY(!cache.contains(md5, sizeClass));
            // A refused key gets an empty path, so nothing can be read or written under a name
            // built from it.
            QVERIFY(cache.path_from_md5_and_size(md5, sizeClass).isEmpty());
        }
        // A valid key is still accepted after the refusals, which gives the exact listing below
        // something to show.
        QVERIFY(cache.storeReply(kMd5A, 1, jpeg));
    }
    // Size class 1 keeps its images in cS, in a subfolder named after the key's first two digits,
    // and its index in s with one key per line. An exact match shows that the refused keys left no
    // file in the folder.
    QCOMPARE(filesBelow(dir.path()), (QStringList{"THUMBCACHE/cS/01/" + kMd5A, "THUMBCACHE/s"}));
    QCOMPARE(readAll(dir.path() + "/THUMBCACHE/s"), kMd5A.toLatin1() + '\n');

    // An index line that no client wrote is not a key after a restart either.
    QFile index(dir.path() + "/THUMBCACHE/s");
    QVERIFY(index.open(QIODevice::Append));
    // For the line break row this appends two lines, of 16 and 15 characters. Neither is a key, so
    // the count after the restart must stay at 1.
    index.write(md5.toUtf8() + "\n");
    index.close();
    ImageCache again(dir.path());
    QVERIFY(again.contains(kMd5A, 1));
    QCOMPARE(again.smallCount(), 1);
}

void TestImageCache::indexesSurviveARestartAndForget()
{
    QTemporaryDir dir;
    const QByteArray jpeg = imageBytes(Qt::green, "JPG");
    {
        ImageCache cache(dir.path());
        QVERIFY(cache.storeReply(kMd5A, 1, jpeg));
        QVERIFY(cache.storeReply(kMd5B, 1, jpeg));
        // The same key in another size class is an entry of its own; kMd5B is stored in class 1
        // only and must stay absent from class 2.
        QVERIFY(cache.storeReply(kMd5A, 2, jpeg));
        QVERIFY(!cache.storeReply(kMd5A, 4, jpeg)); // no such class
    }
    ImageCache cache(dir.path());
    QVERIFY(cache.contains(kMd5A, 1) && cache.contains(kMd5B, 1) && cache.contains(kMd5A, 2));
    QVERIFY(!cache.contains(kMd5B, 2));
    QVERIFY(!cache.icon(kMd5A, 1).isNull());
    QCOMPARE(cache.pixmap(kMd5A, 2, QSize(20, 20)).width(), 20);

    cache.forget(kMd5A, 1);
    QVERIFY(!cache.contains(kMd5A, 1));
    // The index is read while the cache is still alive, so forget() has to rewrite the file at
    // once and not leave it to the destructor.
    QCOMPARE(readAll(dir.path() + "/THUMBCACHE/s"), kMd5B.toLatin1() + '\n');
    QVERIFY(QFile::exists(cache.path_from_md5_and_size(kMd5A, 1))); // the file stays
    QVERIFY(cache.storeReply(kMd5C, 1, jpeg));
    // Opened while the second cache still exists. Storing kMd5C must have added its line without
    // bringing the forgotten kMd5A back.
    ImageCache third(dir.path());
    QVERIFY(!third.contains(kMd5A, 1) && third.contains(kMd5B, 1) && third.contains(kMd5C, 1));
}

void TestImageCache::fullImagesStayWithinTheLimit()
{
    QTemporaryDir dir;
    ImageCache cache(dir.path(), nullptr, 250);
    // Class 3 takes bytes that are no image, which lets the test choose exact sizes: 100 + 100 =
    // 200 fits in the limit of 250.
    QVERIFY(cache.storeReply(kMd5A, 3, QByteArray(100, 'a')));
    QVERIFY(cache.storeReply(kMd5B, 3, QByteArray(100, 'b')));
    QCOMPARE(cache.fullImageBytes(), qint64(200));
    // The third goes over: the oldest goes.
    QVERIFY(cache.storeReply(kMd5C, 3, QByteArray(100, 'c')));
    // With the third the total would be 300, so kMd5A is dropped and 200 remain. The keys are
    // listed from oldest to newest.
    QCOMPARE(cache.fullImageKeys(), (QStringList{kMd5B, kMd5C}));
    QCOMPARE(cache.fullImageBytes(), qint64(200));
    QVERIFY(!QFile::exists(cache.path_from_md5_and_size(kMd5A, 3)));
    QCOMPARE(readAll(dir.path() + "/THUMBCACHE/o"), (kMd5B + "\n" + kMd5C + "\n").toLatin1());
    // A lowered limit purges at once.
    cache.setFullImageLimit(150);
    // 200 is over 150, so kMd5B, now the oldest, goes and 100 bytes remain.
    QCOMPARE(cache.fullImageKeys(), QStringList{kMd5C});
    QCOMPARE(cache.fullImageBytes(), qint64(100));
}

void TestImageCache::startUpPurgesPastTheLimit()
{
    QTemporaryDir dir;
    {
        ImageCache cache(dir.path());
        QVERIFY(cache.storeReply(kMd5A, 3, QByteArray(150, 'a')));
        QVERIFY(cache.storeReply(kMd5B, 3, QByteArray(100, 'b')));
    }
    // 150 then 100 bytes under a limit of 200: the second is marked and removed.
    ImageCache cache(dir.path(), nullptr, 200);
    // At start-up the earlier entry stays and the one that would bring the total to 250 goes. This
    // is the reverse of storing, where the oldest makes room for the newest.
    QCOMPARE(cache.fullImageKeys(), QStringList{kMd5A});
    QCOMPARE(cache.fullImageBytes(), qint64(150));
    QVERIFY(!QFile::exists(cache.path_from_md5_and_size(kMd5B, 3)));
    QCOMPARE(readAll(dir.path() + "/THUMBCACHE/o"), (kMd5A + "\n").toLatin1());
}

void TestImageCache::isImageFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("image");
    // The extension is matched without regard to case.
    QTest::newRow("JPG") << "Holiday.JPG" << true;
    // A video extension counts as well, so the test is wider than still pictures.
    QTest::newRow("m2ts") << "clip.m2ts" << true;
    QTest::newRow("two dots") << "a.tar.gz" << false;
    QTest::newRow("no dot") << "README" << false;
    // Without a dot the whole name is taken as the extension, which is why "jpg" matches and
    // "README" does not.
    QTest::newRow("the whole name is an extension") << "jpg" << true;
    QTest::newRow("ends in a dot") << "photo." << false;
}

void TestImageCache::isImageFile()
{
    QFETCH(QString, name);
    QFETCH(bool, image);
    QCOMPARE(ImageLoader::isImageFile(name), image);
}

void TestImageCache::mimeIcons()
{
    QCOMPARE(ywMimeTypes::iconForMime("image/png", 32), QStringLiteral(":/restore-ui/mime/image.png"));
    QCOMPARE(ywMimeTypes::iconForMime("image/png", 128), QStringLiteral(":/restore-ui/mime/image.png"));
    // Sizes 32 and 128 share one picture for image/png, while 64 gets the empty icon of its own
    // size.
    QCOMPARE(ywMimeTypes::iconForMime("image/png", 64), QStringLiteral(":/restore-ui/mime/64/empty.png"));
    QCOMPARE(ywMimeTypes::iconForMime("application/x-unknown", 32), QStringLiteral(":/restore-ui/mime/32/empty.png"));
    // Every icon of the table, and the fallbacks, exist and draw.
    for (const char *mime : {"application/zip", "application/pdf", "application/msword", "application/vnd.ms-excel",
                             "application/vnd.ms-powerpoint", "audio/mpeg", "image/jpeg", "text/plain", "video/mp4",
                             "application/octet-stream"})
        QVERIFY2(!QIcon(ywMimeTypes::iconForMime(mime, 32)).pixmap(32).isNull(), mime);
    // A QIcon made from a path that does not exist draws a null pixmap, so this also catches a
    // wrong resource path.
    for (int size : {32, 64, 128})
        QVERIFY(!QIcon(ywMimeTypes::iconForMime("x/y", size)).pixmap(32).isNull());
}

// Fills two levels below the top one: the children of "Office PC", then those of "Documents". The
// model must already hold the listing of "/alice", and the order matters because the Documents row
// exists only after the first insert.
QModelIndex TestImageCache::listDocuments(treeModel &model)
{
    treeItem *pc = model.getItem(model.index(rowOf(model, QModelIndex(), "Office PC"), 0));
    model.insertChildren(pc, m_account.list(pc->rootPath()));
    // Looked up afresh, since a QModelIndex is not meant to be kept across a change to the model.
    const QModelIndex pcIndex = model.index(rowOf(model, QModelIndex(), "Office PC"), 0);
    const QModelIndex documents = model.index(rowOf(model, pcIndex, "Documents"), 0, pcIndex);
    model.insertChildren(model.getItem(documents), m_account.list(model.getItem(documents)->rootPath()));
    return documents;
}

void TestImageCache::thumbnailBecomesIconAndIsFoundAgain()
{
    const QString md5 = m_account.md5s.value("Office PC/Documents/photo.jpg");
    const QImage typeIcon = iconImage(QIcon(ywMimeTypes::iconForMime("image/jpeg", 32)));
    // The request counts below are exact, so anything recorded by earlier tests has to go.
    m_account.emulator().clearRequests();
    {
        treeModel model(m_network.get(), m_account.list("/alice"));
        QAbstractItemModelTester tester(&model);
        const QModelIndex documents = listDocuments(model);
        const QModelIndex photo = model.index(rowOf(model, documents, "photo.jpg"), 0, documents);
        // Created after the listing, so signals sent while the rows went in are not mistaken for
        // the finished download.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // The first ask shows the file-type icon and starts the download.
        QCOMPARE(iconImage(photo.data(Qt::DecorationRole).value<QIcon>()), typeIcon);
        photo.data(Qt::DecorationRole); // asked again while it loads: no second request
        QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 20000);
        QCOMPARE(changed.first().at(0).toModelIndex(), photo);
        const QImage thumbnail = iconImage(photo.data(Qt::DecorationRole).value<QIcon>());
        QVERIFY(thumbnail != typeIcon);
        // Being different from the type icon is not enough; the colour shows that it is this
        // photo. In an image 32 pixels wide and high the point is (30, 16).
        QVERIFY(qRed(thumbnail.pixel(thumbnail.width() - 2, thumbnail.height() / 2)) > 200); // the red photo
        QVERIFY(QFile::exists(ImageLoader::global()->cache()->path_from_md5_and_size(md5, 1)));
        QCOMPARE(m_account.requestsFor("/alice/Office PC/Documents/photo.jpg", "mode=thumb"), 1);
        QVERIFY(m_account.requestsFor("photo.jpg", "ts=WS") == 1);
    }
    // A new loader on the same folder finds it without a request.
    ImageLoader::releaseGlobal();
    treeModel model(m_network.get(), m_account.list("/alice"));
    const QModelIndex documents = listDocuments(model);
    const QModelIndex photo = model.index(rowOf(model, documents, "photo.jpg"), 0, documents);
    // There is no waiting here: the first ask on the new model already has to return the thumbnail
    // from disk.
    QVERIFY(iconImage(photo.data(Qt::DecorationRole).value<QIcon>()) != typeIcon);
    QVERIFY(model.getItem(photo)->iconLoaded());
    // One turn of the event loop lets queued work run, so a download that was merely posted would
    // show up in the checks below.
    QTest::qWait(0);
    QCOMPARE(ImageLoader::global()->pendingCount(), 0);
    // The requests were not cleared in between, so 1 is still the download from the first half.
    QCOMPARE(m_account.requestsFor("/alice/Office PC/Documents/photo.jpg", "mode=thumb"), 1);
}

void TestImageCache::brokenThumbnailFallsBackToTheFileTypeIcon()
{
    // broken.jpg holds no image (the service answers 404); diagram.png's
    // answer is cut short.
    yemu::Fault cut;
    cut.kind = yemu::Fault::ShortBody;
    // The pattern is a regular expression, hence the escaped dot. cleanup() removes the fault
    // again.
    cut.pathPattern = QStringLiteral("diagram\\.png");
    cut.afterBytes = 10;
    m_account.emulator().addFault(cut);
    treeModel model(m_network.get(), m_account.list("/alice"));
    QAbstractItemModelTester tester(&model);
    const QModelIndex documents = listDocuments(model);
    for (const QString name : {"broken.jpg", "diagram.png"}) {
        const QModelIndex at = model.index(rowOf(model, documents, name), 0, documents);
        treeItem *item = model.getItem(at);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // The returned icon is ignored; asking for it is what starts the download.
        at.data(Qt::DecorationRole);
        QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 20000);
        // A failed download also ends with the item marked as loaded and no longer loading, and it
        // still announces the change with dataChanged.
        QVERIFY2(item->iconLoaded() && !item->iconLoading(), qPrintable(name));
        QCOMPARE(iconImage(at.data(Qt::DecorationRole).value<QIcon>()), iconImage(QIcon(item->iconPath())));
        QVERIFY(!ImageLoader::global()->isCached(item->md5(), 1));
    }
    // Not even an index file may appear when nothing was stored.
    QCOMPARE(filesBelow(YWSettings::instance()->appDir() + "/THUMBCACHE").size(), 0);
}

void TestImageCache::fullImageIsWrittenAsItArrivesWithinTheLimit()
{
    treeModel model(m_network.get(), m_account.list("/alice"));
    ImageLoader *loader = ImageLoader::global();
    const QString photo = m_account.md5s.value("Office PC/Documents/photo.jpg");
    const QString beach = m_account.md5s.value("Phone/Camera/beach.jpg");
    const QByteArray photoBytes = imageBytes(Qt::red, "JPG");
    const QByteArray beachBytes = imageBytes(Qt::yellow, "JPG");
    QSignalSpy loaded(loader, &ImageLoader::originalLoaded);
    QSignalSpy failed(loader, &ImageLoader::errorLoadingImage);

    // Past the limit: refused as it arrives, nothing kept.
    loader->cache()->setFullImageLimit(photoBytes.size() - 1);
    loader->load("alice/Office PC/Documents/photo.jpg", photo, 3);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
    QVERIFY(failed.first().at(2).toString().contains("limit"));
    QCOMPARE(filesBelow(YWSettings::instance()->appDir() + "/THUMBCACHE/cO"), QStringList());

    // Room for one: the newer one stays.
    loader->cache()->setFullImageLimit(qMax(photoBytes.size(), beachBytes.size()) + 10);
    loader->load("alice/Office PC/Documents/photo.jpg", photo, 3);
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 20000);
    QCOMPARE(loaded.first().at(0).toString(), photo);
    QCOMPARE(readAll(loader->cache()->path_from_md5_and_size(photo, 3)), photoBytes);
    loader->load("alice/Phone/Camera/beach.jpg", beach, 3);
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 2, 20000);
    QCOMPARE(loader->cache()->fullImageKeys(), QStringList{beach});
    QVERIFY(!loader->isCached(photo, 3));
    QVERIFY(!loader->pixmap(beach, 3, QSize(10, 10)).isNull());
    // The photo's file must be gone as well as its key; only the beach image remains, below its
    // first two digits.
    QCOMPARE(filesBelow(YWSettings::instance()->appDir() + "/THUMBCACHE/cO"),
             QStringList{beach.left(2) + "/" + beach});
}

void TestImageCache::largeThumbnailAnswerFails()
{
    LoopbackServer server;
    QVERIFY(server.start());
    // The loader's path "alice/big.jpg" is requested as /yfs/alice/big.jpg. The answer is 4096
    // bytes longer than a thumbnail may be.
    server.on("GET", "/yfs/alice/big.jpg", ScriptedAnswer::data(QByteArray(ImageLoader::ThumbnailMaxBytes + 4096, 'x'),
                                                                "image/jpeg"));
    // The host table is shared by the whole process and the server lives only as long as this
    // function, so the previous table is kept and put back.
    const Yftp::HostTable previous = Yftp::hostTable();
    Yftp::HostTable hosts;
    hosts["default"]["default"] = server.baseUrl().toString();
    Yftp::setHostTable(hosts);
    // A loader of its own instead of the global one, but on the same folder, so cleanup() removes
    // whatever it leaves there.
    ImageLoader loader(YWSettings::instance()->appDir(), m_network.get());
    QSignalSpy failed(&loader, &ImageLoader::errorLoadingImage);
    loader.load("alice/big.jpg", kMd5A, 1);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
    Yftp::setHostTable(previous);
    QVERIFY2(failed.first().at(2).toString().contains("larger"), qPrintable(failed.first().at(2).toString()));
    QVERIFY(!loader.isCached(kMd5A, 1));
}

void TestImageCache::imageWithoutAKeyIsShownNotStored()
{
    treeModel model(m_network.get(), m_account.list("/alice"));
    ImageLoader *loader = ImageLoader::global();
    QSignalSpy got(loader, &ImageLoader::gotImage);
    // Combines a path that climbs out of the folder with a line break that would split an index
    // line.
    const QString bad = QStringLiteral("../../escape\nline");
    loader->load("alice/Office PC/Documents/photo.jpg", bad, 1);
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 1, 20000);
    // The icon is available under the unusable key although the cache does not contain it, so the
    // loader holds it apart from the files.
    QVERIFY(!loader->icon(bad, 1).isNull());
    QVERIFY(!loader->cache()->contains(bad, 1));
    QCOMPARE(filesBelow(YWSettings::instance()->appDir() + "/THUMBCACHE"), QStringList());
}

// QTEST_MAIN creates the application object that QPixmap and QIcon need. The moc file is included
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestImageCache)
#include "tst_imagecache.moc"
