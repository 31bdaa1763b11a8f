/*
 * Checks the product's branding values and the web addresses built from them, read through the
 * WhiteLabel singleton. Some slots compare getters with each other, others with fixed text, so a
 * deliberate change to a brand value has to be repeated here. The address tests take their
 * expectation from the current web host, which setServiceHosts() can replace while the program
 * runs. Language and hosts live outside the test object and are seen by later slots, so the slot
 * that replaces the hosts puts the saved set back.
 */
#include "whitelabel.h"
#include "ywsettings.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <atomic>

class TestWhiteLabel : public QObject
{
    Q_OBJECT

private slots:
    void sharedValues();
    void constants();
    void photosProductName_data();
    void photosProductName();
    void addressesUseTheWebHost();
    void hostsCanBeReplaced();
    void oneInstanceAcrossThreads();
    void iconLocation();
};

// These pairs must agree whatever text they return. constants() pins one side of several of them,
// so tempFolderName() being "yelvocloud" there fixes updateChannelKey() as well.
void TestWhiteLabel::sharedValues()
{
    const WhiteLabel *wl = WhiteLabel::instance();
    QCOMPARE(wl->organizationName(), wl->runValueOrganization());
    QCOMPARE(wl->applicationName(), wl->runValueApplication());
    QCOMPARE(wl->tempFolderName(), wl->updateChannelKey());
    QCOMPARE(wl->productName(), wl->productNameShort());
    QCOMPARE(wl->productName(), wl->syncFolderName());
    QCOMPARE(wl->webHost(), wl->webHostShare());
    QCOMPARE(wl->baseColor(), wl->baseColorAlt());
}

void TestWhiteLabel::constants()
{
    const WhiteLabel *wl = WhiteLabel::instance();
    QCOMPARE(wl->organizationName(), QStringLiteral("Yelvo"));
    QCOMPARE(wl->applicationName(), QStringLiteral("YelvoWorld"));
    QCOMPARE(wl->logFileName(), QStringLiteral("yelvocloud.log"));
    QCOMPARE(wl->tempFolderName(), QStringLiteral("yelvocloud"));
    QCOMPARE(wl->brandCode(), QStringLiteral("CUST"));
    QCOMPARE(wl->productName(), QStringLiteral("Yelvocloud"));
    QCOMPARE(wl->borderColor(), QStringLiteral("#bbbbbb"));
    QCOMPARE(wl->backgroundColor(), QStringLiteral("#f1f1ff"));
    QCOMPARE(wl->baseColor(), QStringLiteral("#ffffff"));
    QCOMPARE(wl->accentColor(), QStringLiteral("#295FC7"));
    QCOMPARE(wl->setupHelperColor1(), QStringLiteral("5F52BD"));
    QCOMPARE(wl->setupHelperColor2(), QStringLiteral("5F52BD"));
    QCOMPARE(wl->setupHelperColor3(), QStringLiteral("45434c"));
    QCOMPARE(wl->setupHelperColor4(), QStringLiteral("ffffff"));
    QCOMPARE(wl->introductionPdfName(), QStringLiteral("Yelvocloud.pdf"));
    QCOMPARE(wl->flag17(), false);
    QCOMPARE(wl->flag30(), true);
    QCOMPARE(wl->hasBrandImages(), false);
    // Only the form is checked here and on the next line, so another value of the same length and
    // alphabet still passes.
    QVERIFY(QRegularExpression(QStringLiteral("^[A-Z]{8}$")).match(wl->linksApiKey()).hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^[a-z]{48}$")).match(wl->constant31()).hasMatch());
    QVERIFY(!wl->shellFolderGuid().isNull());
    // Asking twice catches a GUID that is generated anew on each call.
    QCOMPARE(wl->shellFolderGuid(), WhiteLabel::instance()->shellFolderGuid());
    QVERIFY(wl->supportEmail().contains(QLatin1Char('@')));
    QVERIFY(!wl->organizationDomain().isEmpty());
    QVERIFY(!wl->companyName().isEmpty());
}

// Of the two Norwegian codes only "nb" expects "Foto"; "nn" expects the same name as "en".
void TestWhiteLabel::photosProductName_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nb") << "nb" << "Yelvocloud Foto";
    QTest::newRow("nn") << "nn" << "Yelvocloud Photos";
    QTest::newRow("en") << "en" << "Yelvocloud Photos";
}

void TestWhiteLabel::photosProductName()
{
    QFETCH(QString, language);
    QFETCH(QString, expected);
    // The language must be set before the name is read, and it stays set afterwards: the last row
    // leaves "en" behind.
    YWSettings::instance()->setLanguage(language);
    QCOMPARE(WhiteLabel::instance()->photosProductName(), expected);
}

void TestWhiteLabel::addressesUseTheWebHost()
{
    const WhiteLabel *wl = WhiteLabel::instance();
    const QString host = wl->webHost();
    QCOMPARE(wl->termsUrl(), QStringLiteral("http://%1/terms/").arg(host));
    QCOMPARE(wl->billingUrl(), QStringLiteral("https://%1/web/billing?changecard=true").arg(host));
    QCOMPARE(wl->inviteUrl(), QStringLiteral("https://%1/invite").arg(host));
    QCOMPARE(wl->codeUrl(), QStringLiteral("https://%1/code").arg(host));
    // The PDF's name follows the country of the system locale, not the language set through
    // YWSettings, so the expectation is chosen the same way and holds on a Norwegian machine too.
    const QString pdf = QLocale::system().country() == QLocale::Norway ? QStringLiteral("Dette er Yelvocloud.pdf")
                                                                        : QStringLiteral("This is Yelvocloud.pdf");
    QCOMPARE(wl->introductionPdfUrl(), QStringLiteral("http://%1/software/yelvocloud/pdf/%2").arg(host, pdf));
}

void TestWhiteLabel::hostsCanBeReplaced()
{
    // The whole struct is copied, so hosts other than the two replaced below keep their values,
    // and the copy is what gets restored at the end.
    const ServiceHosts saved = serviceHosts();
    ServiceHosts hosts = saved;
    hosts.web = QStringLiteral("127.0.0.1:8080");
    hosts.fileService = QStringLiteral("127.0.0.1:8081");
    setServiceHosts(hosts);
    QCOMPARE(WhiteLabel::instance()->webHostShare(), QStringLiteral("127.0.0.1:8080"));
    QCOMPARE(WhiteLabel::instance()->fileServiceHost(), QStringLiteral("127.0.0.1:8081"));
    QCOMPARE(WhiteLabel::instance()->codeUrl(), QStringLiteral("https://127.0.0.1:8080/code"));
    setServiceHosts(saved);
    QCOMPARE(WhiteLabel::instance()->fileServiceHost(), saved.fileService);
}

void TestWhiteLabel::oneInstanceAcrossThreads()
{
    std::atomic<WhiteLabel *> seen[8];
    QList<QThread *> threads;
    for (int i = 0; i < 8; ++i) {
        // Each thread writes only its own slot. The index is captured by value because the loop
        // goes on changing it; the array is captured by reference and must outlive the threads.
        threads << QThread::create([&seen, i] { seen[i] = WhiteLabel::instance(); });
        threads.last()->start();
    }
    for (QThread *thread : threads) {
        // A QThread must have finished before it is deleted, and waiting also guarantees that its
        // slot is filled before the comparison below.
        QVERIFY(thread->wait(5000));
        delete thread;
    }
    for (const auto &pointer : seen)
        QCOMPARE(pointer.load(), WhiteLabel::instance());
}

void TestWhiteLabel::iconLocation()
{
    const QString location = wl_yelvocloud::iconLocation();
    QVERIFY(location.endsWith(QStringLiteral(",0")));
    QVERIFY(!location.contains(QLatin1Char('/')));
    // Removing the two characters ",0" must leave the program's path with backslashes:
    // "C:/a/b.exe" would be given as "C:\a\b.exe,0".
    QCOMPARE(location.chopped(2), QString(QCoreApplication::applicationFilePath()).replace('/', '\\'));
}

QTEST_GUILESS_MAIN(TestWhiteLabel)
#include "tst_whitelabel.moc"
