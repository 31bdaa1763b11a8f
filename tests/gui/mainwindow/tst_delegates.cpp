// The texts and bars the main window's list delegates draw.

#include "downloadmodel.h"
#include "mountpoint.h"
#include "uploadmodel.h"
#include "ywdelegates.h"

#include <QApplication>
#include <QListView>
#include <QPixmap>
#include <QTableView>
#include <QTextDocument>
#include <QtTest>

namespace {

Mountpoint folder(Mountpoint::StatusName status, int all, int todo, int done, int errors = 0, bool exists = true)
{
    Mountpoint mp(QStringLiteral("Docs"), QStringLiteral("/home/alice/Docs"), Mountpoint::BackupFolder);
    mp.id = 1;
    mp.exists = exists;
    mp.status = status;
    mp.uploadErrors.counts[Mountpoint::ScanStatusCount] = Count(all, qint64(all) * 1024);
    mp.uploadErrors.counts[Mountpoint::UploadTotalCount] = Count(todo, 0);
    mp.uploadErrors.counts[Mountpoint::UploadDoneCount] = Count(done, 0);
    mp.uploadErrors.counts[Mountpoint::UploadErrorCount] = Count(errors, 0);
    return mp;
}

} // namespace

class TestDelegates : public QObject
{
    Q_OBJECT

private slots:
    void folderTexts_data();
    void folderTexts();
    void lockedAccountShowsTheLockAndNoProgress();
    void uploadPercentIsClamped_data();
    void uploadPercentIsClamped();
};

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
    QTest::newRow("uploading") << int(Mountpoint::Uploading) << 10 << 4 << 2 << 0 << true << "10 files ( 10.00 KB )"
                               << "Uploaded 2 / 4 files" << "80.00 %";
    QTest::newRow("uploading, no files counted yet") << int(Mountpoint::Uploading) << 0 << 0 << 0 << 0 << true << ""
                                                     << "Uploaded 0 / 0 files" << "";
    QTest::newRow("up to date") << int(Mountpoint::AllGood) << 3 << 0 << 0 << 0 << true << "3 files ( 3.00 KB )" << ""
                                << "Up to date";
    QTest::newRow("empty folder") << int(Mountpoint::AllGood) << 0 << 0 << 0 << 0 << true << "no files" << ""
                                  << "Up to date";
    QTest::newRow("not found") << int(Mountpoint::Uploading) << 3 << 0 << 0 << 0 << false << "Not found" << ""
                               << "";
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
    auto plain = [](const QString &html) {
        QTextDocument doc;
        doc.setHtml(html);
        return doc.toPlainText();
    };
    QCOMPARE(plain(ywFolderDelegate::countLine(mp)), count);
    const QString statusText = plain(ywFolderDelegate::statusLine(mp, Error()));
    for (const QString &part : status_.split(QLatin1Char('|'), Qt::SkipEmptyParts))
        QVERIFY2(statusText.contains(part), qPrintable(statusText));
    if (status_.isEmpty())
        QVERIFY2(statusText.trimmed().isEmpty(), qPrintable(statusText));
    QCOMPARE(plain(ywFolderDelegate::progressLine(mp, Error())), progress);
}

void TestDelegates::lockedAccountShowsTheLockAndNoProgress()
{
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
    QTest::newRow("not a number") << std::nan("") << 0;
}

void TestDelegates::uploadPercentIsClamped()
{
    QFETCH(double, fraction);
    QFETCH(int, percent);
    QCOMPARE(ywUploadItemDelegate::percent(fraction), percent);
}

QTEST_MAIN(TestDelegates)
#include "tst_delegates.moc"
