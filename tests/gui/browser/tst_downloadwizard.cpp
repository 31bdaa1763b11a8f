// The download wizard over the browser's tree and the emulator in process:
// the location checks, the free space, Start only once the job's database
// is complete, Cancel, and a folder that could not be listed.

#include "browserfixture.h"

#include "downloadjobdatabase.h"
#include "fileio.h"
#include "filesystem.h"
#include "prompt.h"
#include "ywdownloadwizardform.h"
#include "ynetworkaccessmanager.h"
#include "ywdownloadwizardcontinue.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The LL suffix makes the whole product 64-bit. The data rows multiply it further: kGiB * 7 / 10
// passes through 7516192768, which would not fit in 32 bits.
constexpr qint64 kGiB = 1024LL * 1024 * 1024;

} // namespace

// One account, one network manager and one tree serve the whole run. Qt Test calls initTestCase
// once, init before each test and each data row, and cleanupTestCase last. The tests get their
// wizard from makeWizard and hold it in a QPointer, because it destroys itself after closing and
// must not be touched once the pointer is null.
class TestDownloadWizard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void locationChecks_data();
    void locationChecks();
    void startHandsOnACompleteJob();
    void cancelDropsTheJob();
    void unlistableFolderIsShownBesideTheCount();
    void changeButtonAsksThroughThePrompt();

private:
    // A wizard for rows of the Documents folder (by name), ready or not.
    ywDownloadWizardContinue *makeWizard(const QStringList &names, bool waitReady = true);

    browsertest::SeededAccount m_account;
    // Handed to m_model as a raw pointer, so it has to outlive the model. Being declared first, it
    // would also be destroyed after it.
    std::unique_ptr<YNetworkAccessManager> m_network;
    std::unique_ptr<treeModel> m_model;
    QTemporaryDir m_dir;
    QString m_sync;
};

void TestDownloadWizard::initTestCase()
{
    QVERIFY(m_account.startSeeded());
    QVERIFY(m_dir.isValid());
    m_network = std::make_unique<YNetworkAccessManager>();
    m_model = std::make_unique<treeModel>(m_network.get(), m_account.list(QStringLiteral("/alice")));
    // Office PC / Documents, listed as the browser lists it.
    treeItem *pc = m_model->getItem(m_model->index(browsertest::rowOf(*m_model, {}, "Office PC"), 0));
    QVERIFY(pc);
    // The children must be in the tree before rowOf can find Documents below this item; the same
    // holds one level further down.
    m_model->insertChildren(pc, m_account.list(QStringLiteral("/alice/Office PC")));
    const QModelIndex pcIndex = m_model->indexOf(pc);
    treeItem *docs = m_model->getItem(m_model->index(browsertest::rowOf(*m_model, pcIndex, "Documents"), 0, pcIndex));
    QVERIFY(docs);
    m_model->insertChildren(docs, m_account.list(QStringLiteral("/alice/Office PC/Documents")));
    m_sync = m_dir.filePath(QStringLiteral("Sync"));
    // Both the sync folder and a folder inside it really exist, so a refusal in locationChecks
    // comes from the sync rule and not from a missing path.
    QVERIFY(QDir().mkpath(m_sync + QStringLiteral("/inner")));
    YWSettings::instance()->setSyncLocalLocation(m_sync);
}

void TestDownloadWizard::cleanupTestCase()
{
    // Users go before what they use: the model holds a raw pointer to the network manager, so it
    // is released first. The stub is shut down last, when neither the tree nor the global image
    // loader is left.
    m_model.reset();
    ImageLoader::releaseGlobal();
    m_network.reset();
    Yftp::stub::shutdown();
}

void TestDownloadWizard::init()
{
    // The setting is process-wide and would otherwise carry the folder of one test or data row
    // into the next. Tests that need a location set it after this, before they make the wizard.
    YWSettings::instance()->setLastDownloadLocation(QString());
}

// Looks up the rows afresh, starts the parser and shows the wizard, which the visibility checks
// and the simulated clicks depend on. The caller gets a plain pointer and has to close the wizard
// itself.
ywDownloadWizardContinue *TestDownloadWizard::makeWizard(const QStringList &names, bool waitReady)
{
    treeItem *pc = m_model->getItem(m_model->index(browsertest::rowOf(*m_model, {}, "Office PC"), 0));
    const QModelIndex pcIndex = m_model->indexOf(pc);
    const QModelIndex docs = m_model->index(browsertest::rowOf(*m_model, pcIndex, "Documents"), 0, pcIndex);
    QList<QModelIndex> selected;
    for (const QString &name : names) {
        const int row = browsertest::rowOf(*m_model, docs, name);
        // A name with no row under Documents selects the Documents folder itself, so a misspelt
        // name widens the job instead of failing here.
        selected << (row >= 0 ? m_model->index(row, 0, docs) : docs);
    }
    auto *wizard = new ywDownloadWizardContinue(m_model.get(), selected, QSize(745, 550));
    wizard->setMountPointList({});
    wizard->startParser();
    wizard->show();
    // Waits up to 20 seconds with the event loop running. A timeout only logs a warning, as
    // QVERIFY contains a bare return and cannot be used in a function that returns a value; the
    // caller's own checks then fail.
    if (waitReady && !QTest::qWaitFor([wizard] { return wizard->isParseDone(); }, 20000))
        qWarning() << "wizard not ready";
    return wizard;
}

// Each row gives a location, what the file system answers for its free space, the start of the
// expected message and whether Start may be pressed.
void TestDownloadWizard::locationChecks_data()
{
    QTest::addColumn<QString>("where");      // below the test folder; "<sync>" for the sync folder
    QTest::addColumn<qint64>("freeBytes");   // -1: free space cannot be read; -9: no rule
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("startEnabled");
    QTest::newRow("sync folder") << "<sync>" << qint64(-9) << "Cannot download into sync folder" << false;
    QTest::newRow("below the sync folder") << "<sync>/inner" << qint64(-9) << "Cannot download into sync folder" << false;
    // The name begins like the sync folder's, so a bare prefix comparison of the two paths would
    // wrongly refuse it. 5 GiB plus 751619276 bytes is 6120328396 bytes, which shows as 5.70.
    QTest::newRow("beside the sync folder") << "Sync2" << 5 * kGiB + kGiB * 7 / 10
                                            << "Space avaliable at chosen location 5.70 GB" << true;
    QTest::newRow("missing") << "nowhere" << qint64(-9)
                             << "The location does not exist. Cannot calculate avaliable space..." << false;
    QTest::newRow("a file") << "afile" << qint64(-9) << "The location is not a folder. Cannot download to this location"
                            << false;
    // 50 MiB divided by 1024 MiB is 0.0488, shown as 0.05. The small selection still fits, whereas
    // the 20 bytes of the next row are too few for it.
    QTest::newRow("little but enough") << "target" << qint64(50 * 1024 * 1024)
                                       << "Space avaliable at chosen location 0.05 GB" << true;
    QTest::newRow("too little") << "target" << qint64(20) << "Not enough space at chosen location" << false;
    QTest::newRow("unreadable") << "target" << qint64(-1) << "Error getting disk space from system" << false;
    QTest::newRow("trailing slash") << "target///" << 3 * kGiB << "Space avaliable at chosen location 3.00 GB" << true;
}

void TestDownloadWizard::locationChecks()
{
    QFETCH(QString, where);
    QFETCH(qint64, freeBytes);
    QFETCH(QString, message);
    QFETCH(bool, startEnabled);
    QDir(m_dir.path()).mkpath(QStringLiteral("target"));
    QDir(m_dir.path()).mkpath(QStringLiteral("Sync2"));
    QFile file(m_dir.filePath(QStringLiteral("afile")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    // Without a rule the row does not set the free space, which suits locations that are refused
    // whatever it is. With a rule, a negative value turns into an EIO error and any other value is
    // reported as the bytes free.
    if (freeBytes != -9) {
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::OpFreeSpace;
        if (freeBytes < 0)
            rule.err = EIO;
        else
            rule.freeSpace = freeBytes;
        faulty->addRule(rule);
    }
    // Put in place before the wizard exists and kept to the end of the function, so the wizard's
    // free space query meets the rule whenever it comes.
    FileSystem::ScopedBackend backend(faulty);
    // The marker is six characters long, so "<sync>/inner" leaves "/inner" to append and "<sync>"
    // alone leaves nothing. Anything else is taken below the temporary folder.
    const QString path = where.startsWith(QLatin1String("<sync>")) ? m_sync + where.mid(6) : m_dir.filePath(where);
    YWSettings::instance()->setLastDownloadLocation(path);
    QPointer<ywDownloadWizardContinue> wizard = makeWizard({QStringLiteral("notes.txt"), QStringLiteral("Reports")});
    QVERIFY(wizard);
    Ui::ywDownloadWizardContinue *ui = wizard->form();
    QCOMPARE(ui->statusLabelValueHeader->text(), QStringLiteral("Ready to download!"));
    // The message may arrive after parsing is done, hence the retry. Only its beginning is
    // compared.
    QTRY_VERIFY2(ui->spaceAvaliableValue->text().startsWith(message), qPrintable(ui->spaceAvaliableValue->text()));
    QCOMPARE(ui->startDownloadButton->isEnabled(), startEnabled);
    QCOMPARE(ui->spaceAvaliableStatusIconLabel->property("statusIcon").toInt(), startEnabled ? 1 : 2);
    wizard->on_cancelButton_clicked();
    // Closing destroys the wizard from the event loop, which the retry keeps running. Waiting here
    // keeps it from living on after the faulty backend.
    QTRY_VERIFY(!wizard);
}

void TestDownloadWizard::startHandsOnACompleteJob()
{
    QDir(m_dir.path()).mkpath(QStringLiteral("target"));
    // Saved with a trailing slash on purpose: the path of the started job is expected without it.
    YWSettings::instance()->setLastDownloadLocation(m_dir.filePath(QStringLiteral("target/")));
    QPointer<ywDownloadWizardContinue> wizard = makeWizard({QStringLiteral("Reports"), QStringLiteral("notes.txt")});
    QVERIFY(wizard);
    // notes.txt counts as one file and the Reports folder supplies the other two. The size is
    // taken from the job itself, so only its formatting is checked.
    QCOMPARE(wizard->form()->statusLabelValue->text(), QStringLiteral("3 files - %1").arg(format_size(wizard->job().total.bytes)));
    QTRY_VERIFY(wizard->form()->startDownloadButton->isEnabled());
    // Both spies are attached before the click, since closedByUser may be emitted while the click
    // is still being handled.
    QSignalSpy closed(wizard.data(), &ywDownloadWizardContinue::closedByUser);
    QSignalSpy started(wizard.data(), &ywDownloadWizardContinue::download_job_started);
    QTest::mouseClick(wizard->form()->startDownloadButton, Qt::LeftButton);
    // The wait counts only a signal that arrives after it has begun, so the job has to be handed
    // on after the click has returned.
    QVERIFY(started.wait(20000));
    QCOMPARE(closed.size(), 1);
    QCOMPARE(closed.value(0).value(0).toBool(), true);
    const DownloadJobDescription job = started.value(0).value(0).value<DownloadJobDescription>();
    QCOMPARE(job.path, m_dir.filePath(QStringLiteral("target")));
    QCOMPARE(job.total.files, 3);
    // The database is complete and let go of when the job is handed on.
    DownloadJobDatabase db(QStringLiteral("check"), job.databasepath);
    QVERIFY(!db.open().isError());
    QCOMPARE(db.countAll().count.files, 3);
    // Closed before the file is removed below, because some platforms refuse to delete an open
    // file. Nobody runs this job, so the test deletes the database itself.
    db.close();
    QTRY_VERIFY(!wizard);
    QFile::remove(job.databasepath);
}

void TestDownloadWizard::cancelDropsTheJob()
{
    QPointer<ywDownloadWizardContinue> wizard = makeWizard({QStringLiteral("Reports")});
    QVERIFY(wizard);
    // Parser and database path are fetched while the wizard is alive; after Escape it may be gone
    // at any time.
    QPointer<YDownload::YDownloadParser> parser = wizard->parser();
    const QString db = wizard->job().databasepath;
    QSignalSpy closed(wizard.data(), &ywDownloadWizardContinue::closedByUser);
    QTest::keyClick(wizard.data(), Qt::Key_Escape);
    QCOMPARE(closed.size(), 1);
    QCOMPARE(closed.value(0).value(0).toBool(), false);
    // The database is checked only once the parser is destroyed, because its removal may come as
    // late as that.
    QTRY_VERIFY_WITH_TIMEOUT(!parser, 20000);
    QVERIFY(!QFileInfo::exists(db));
}

void TestDownloadWizard::unlistableFolderIsShownBesideTheCount()
{
    const int id = m_account.emulator().addFault(yemu::Fault::withStatus(QStringLiteral("Documents/Reports"), 500));
    QPointer<ywDownloadWizardContinue> wizard = makeWizard({QStringLiteral("Reports"), QStringLiteral("notes.txt")});
    // Removed before the first check, since a failing QVERIFY returns at once and would leave the
    // fault active for later tests. The parser has already met it, as makeWizard waits for the
    // parse to finish.
    m_account.emulator().removeFault(id);
    QVERIFY(wizard);
    QCOMPARE(wizard->job().unlisted, 1);
    QVERIFY(wizard->form()->unlistedLabel->isVisible());
    QVERIFY(wizard->form()->unlistedLabel->text().startsWith(QStringLiteral("1 folder(s) could not be listed")));
    // Seven characters cover "1 files" and leave out the size after it. Only notes.txt is counted;
    // the files of the unlisted folder are not.
    QCOMPARE(wizard->form()->statusLabelValue->text().left(7), QStringLiteral("1 files"));
    wizard->on_cancelButton_clicked();
    QTRY_VERIFY(!wizard);
}

void TestDownloadWizard::changeButtonAsksThroughThePrompt()
{
    prompt::ScopedScriptedPrompter prompter;
    QDir(m_dir.path()).mkpath(QStringLiteral("chosen"));
    // The answer is queued before the click, because the prompt is asked and answered while the
    // click is handled. That is why the count can be compared right after it.
    prompter->answer(m_dir.filePath(QStringLiteral("chosen")));
    QPointer<ywDownloadWizardContinue> wizard = makeWizard({QStringLiteral("notes.txt")});
    QTest::mouseClick(wizard->form()->choseLocationChangeButton, Qt::LeftButton);
    QCOMPARE(prompter->count(), 1);
    QCOMPARE(prompter->asked().first().kind, prompt::Asked::Folder);
    QCOMPARE(wizard->form()->choseLocationUri->text(), m_dir.filePath(QStringLiteral("chosen")));
    QTRY_VERIFY(wizard->form()->startDownloadButton->isEnabled());
    wizard->on_cancelButton_clicked();
    QTRY_VERIFY(!wizard);
}

// Supplies a main with a QApplication, which the widgets need. The moc file has to be included
// after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestDownloadWizard)
#include "tst_downloadwizard.moc"
