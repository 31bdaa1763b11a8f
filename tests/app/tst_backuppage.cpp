// The Backup page and the schedule editor as the application wires them: the
// application object's real models, backup manager and window manager, its
// backup running against the service emulator, the real window offscreen and
// the questions answered by the test.

#include "../lib/yupl/emulatorwiring.h"
#include "pagewiring.h"

#include "appservices.h"
#include "backupmanager.h"
#include "backupsetup.h"
#include "clock.h"
#include "emulator.h"
#include "filefixtures.h"
#include "mountpointmanager.h"
#include "mountpointmodel.h"
#include "prompt.h"
#include "uploaderrormodel.h"
#include "uploaderrorwidget.h"
#include "whitelabel.h"
#include "windowmanager.h"
#include "yelvoworld.h"
#include "yexcludewidget.h"
#include "yexcludewidgetform.h"
#include "yfilesystemmodel.h"
#include "ywguiform.h"
#include "ywgui.h"
#include "ywsettings.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <log4cxx/basicconfigurator.h>

namespace {

// In milliseconds, so two minutes. The QTRY waits return as soon as their condition holds, so the
// generous limit costs time only when a test is going to fail.
constexpr int kWork = 120000;
// Kept at file scope because the test slots take no arguments. It is null until
// runWiredToEmulator() runs the callback in main().
yemu::Emulator *g_emulator = nullptr;

// Returns the first visible match in an order Qt does not define, so the answer is clear only
// while a single window of that type is shown. Hidden ones are skipped because a closed window can
// exist until its deletion is processed.
template<typename T>
T *topLevel()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible())
            return t;
    }
    return nullptr;
}

// Gives null while no such window is shown, which lets a QTRY wait poll it until the dialog
// appears.
QWidget *visibleNamed(const QString &name)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == name)
            return w;
    }
    return nullptr;
}

} // namespace

// Triggers an entry of a folder's menu once the folder's state offers it, or
// fails with what the menu offered.
#define CHOOSE(name, text)                                                                                             \
    do {                                                                                                               \
        QString why;                                                                                                   \
        bool done = false; /* the entry is triggered once */                                                          \
        QTRY_VERIFY2_WITH_TIMEOUT(done || (done = (why = menuAction(name, text)).isEmpty()), qPrintable(why), 30000); \
    } while (false)

// The slots run in the order they are declared and share one application, so they build on each
// other. The first adds "Docs" and "Work Docs", the next four need "Docs" present, and the last
// removes "Work Docs". A slot started alone or moved ahead of the first one does not find its
// folders.
class TestBackupPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void addedFoldersReachTheServiceAndATakenNameIsAsked();
    void aFolderTheManagerRefusesIsReported();
    void menuActionsScanSuspendAndShowErrors();
    void exclusionsWindowStoresWhatIsTicked();
    void weeklyScheduleIsStoredByTheManagerAndReloads();
    void removalTakesTheFolderOut();

private:
    // An empty argument leaves a trailing slash, "<dir>/home/", which the exclusions test has to
    // chop off before comparing.
    QString home(const QString &rel) const { return m_dir.filePath(QStringLiteral("home/") + rel); }
    QString write(const QString &rel, const QByteArray &bytes);
    bool stored(const QString &servicePath, const QByteArray &bytes) const;
    int rowOf(const QString &name) const;
    MountpointManager *manager();
    ywGui *window();
    // Opens the folder's menu and triggers the entry; the menu's texts when it has none such.
    QString menuAction(const QString &name, const QString &text);

    // Declared first, so it is destroyed after all the other members.
    std::unique_ptr<yclock::ScopedClock> m_clock;
    QTemporaryDir m_dir;
    // A plain pointer: initTestCase() creates the object and cleanupTestCase() hands it to
    // stopAndDelete(). The model below comes from it and must not be used after that.
    YelvoWorld *m_world = nullptr;
    MountpointModel *m_model = nullptr;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    std::unique_ptr<prompt::ScopedScriptedPrompter> m_prompter;
};

// Creates the missing parent folders first, so "work/Docs/b.txt" also makes home/work and
// home/work/Docs.
QString TestBackupPage::write(const QString &rel, const QByteArray &bytes)
{
    const QString path = home(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    testsupport::writeFile(path, bytes);
    return path;
}

// Compares the MD5 of the expected bytes with that of the node's current revision. A missing node,
// a deleted one, one without a current revision and one with other content all give false, so a
// wait on this ends only when the right bytes have arrived.
bool TestBackupPage::stored(const QString &servicePath, const QByteArray &bytes) const
{
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    bool yes = false;
    g_emulator->withStore([&](yemu::Store &store) {
        const auto n = store.node(servicePath);
        yes = n && !n->deleted && n->current() && n->current()->md5 == md5;
    });
    return yes;
}

// Searches from the top and also asks for an item behind the row, so a row that merely shows the
// name does not count. Gives -1 when nothing matches, which the tests use to see that a folder has
// gone.
int TestBackupPage::rowOf(const QString &name) const
{
    for (int row = 0; row < m_model->rowCount(); ++row) {
        if (m_model->index(row, MountpointModel::NameColumn).data().toString() == name && m_model->itemAt(m_model->index(row, 0)))
            return row;
    }
    return -1;
}

MountpointManager *TestBackupPage::manager()
{
    MountpointManager *mm = nullptr;
    // The lookup runs on the backup manager's own thread. The blocking call returns only after the
    // lambda has finished, so the local can be captured by reference. The same call made from that
    // thread would deadlock.
    QMetaObject::invokeMethod(
        m_world->backupManager(),
        [&] { mm = qobject_cast<MountpointManager *>(m_world->backupManager()->manager(Message::MountpointMessage)); },
        Qt::BlockingQueuedConnection);
    return mm;
}

// The schedule test closes the window, waits until it is gone and then relies on this call to
// supply a new one.
ywGui *TestBackupPage::window()
{
    return pagewiring::mainWindow(m_world);
}

// An empty result means the entry was triggered; otherwise the text says why not. CHOOSE repeats
// the call until the result is empty, because entries appear or become enabled as the folder's
// state changes.
QString TestBackupPage::menuAction(const QString &name, const QString &text)
{
    ywGui *w = window();
    const int row = rowOf(name);
    if (!w || row < 0)
        return QStringLiteral("no row %1").arg(name);
    const QModelIndex index = m_model->index(row, 0);
    w->form()->folderView->setCurrentIndex(index);
    // Emits the signal the view sends on a right click, at the middle of the row, so the window
    // builds its menu by the usual path without a mouse event.
    emit w->form()->folderView->customContextMenuRequested(w->form()->folderView->visualRect(index).center());
    QStringList offered;
    QAction *chosen = nullptr;
    if (QMenu *menu = w->folderMenu(); menu && menu->isVisible()) {
        for (QAction *a : menu->actions()) {
            // A disabled entry is listed but not chosen: a greyed "Scan 'Docs'" is reported as
            // "Scan 'Docs' (off)", and the caller tries again.
            offered << a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (off)"));
            if (a->text() == text && a->isEnabled())
                chosen = a;
        }
        // Hidden before the action is triggered, so a dialog the action opens does not run with
        // the popup still up, and a retry opens the menu anew.
        menu->hide();
    }
    if (!chosen)
        return QStringLiteral("status %1, menu: %2")
            .arg(m_model->index(row, MountpointModel::StatusColumn).data().toString(), offered.join(QLatin1Char('|')));
    chosen->trigger();
    return QString();
}

void TestBackupPage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The clock is replaced before the application object exists, so nothing in it starts on the
    // ordinary one.
    m_clock = std::make_unique<yclock::ScopedClock>(10.0);
    // A fresh installation without backed-up folders.
    QVERIFY(pagewiring::prepareInstallation(g_emulator, kWork));

    // Installed before the application is built, so that a question asked during start-up also
    // goes to the script.
    m_prompter = std::make_unique<prompt::ScopedScriptedPrompter>();
    m_world = new YelvoWorld(nullptr, std::make_shared<pagewiring::Factory>());
    // The order matters: mountpointModel() below is read after setup_models(), and the backup is
    // started once the threads, the backup and the window manager are set up.
    m_world->setup_errorhub();
    m_world->setup_ynote();
    m_world->startWorkerThreads();
    m_world->setup_models();
    m_world->setup_backup();
    m_world->setup_window_manager();
    m_model = m_world->mountpointModel();
    // Stays attached through all the tests, so an inconsistent change to the model is reported in
    // whichever slot causes it.
    m_tester = std::make_unique<QAbstractItemModelTester>(m_model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const QString why = pagewiring::startBackup(m_world, kWork);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY(window());
}

void TestBackupPage::cleanupTestCase()
{
    // The tester watches a model that belongs to the application, so it goes first. The prompter
    // goes after the application, so questions during shutdown still find it. The result is
    // checked last because a failing QVERIFY returns at once and would skip the steps after it.
    m_tester.reset();
    const bool stopped = pagewiring::stopAndDelete(m_world, kWork);
    m_prompter.reset();
    QVERIFY(stopped);
}

void TestBackupPage::addedFoldersReachTheServiceAndATakenNameIsAsked()
{
    const QString docs = home(QStringLiteral("Docs"));
    write(QStringLiteral("Docs/a.txt"), "alpha");
    ywGui *w = window();
    (*m_prompter)->answer(docs);
    // The answer must be queued before the click: the question is asked and answered inside
    // click(), which is why the next lines check it without waiting.
    w->form()->addFolderButtpn->click();
    QCOMPARE((*m_prompter)->asked().last().kind, prompt::Asked::Folder);
    QCOMPARE((*m_prompter)->asked().last().folder.title, QStringLiteral("Choose a folder to backup"));
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(QStringLiteral("Docs")) >= 0, kWork);
    QTRY_VERIFY_WITH_TIMEOUT(stored(QStringLiteral("/alice/PC/Docs/a.txt"), "alpha"), kWork);

    // A second "Docs", dropped on the list: its name is taken on the service,
    // so the person is asked for another.
    const QString other = home(QStringLiteral("work/Docs"));
    write(QStringLiteral("work/Docs/b.txt"), "bravo");
    // Emitting the signal stands in for a real drag and drop.
    emit w->form()->folderView->pathDropped(other);
    QWidget *question = nullptr;
    // The assignment inside the condition is intended: it is evaluated again until the dialog
    // exists, and the pointer found is then kept for the steps below.
    QTRY_VERIFY_WITH_TIMEOUT((question = visibleNamed(QStringLiteral("MountpointCreateDialog"))), kWork);
    auto *input = question->findChild<QLineEdit *>(QStringLiteral("input"));
    QVERIFY(input);
    input->setText(QStringLiteral("Work Docs"));
    question->findChild<QPushButton *>(QStringLiteral("submitButton"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(QStringLiteral("Work Docs")) >= 0, kWork);
    QTRY_VERIFY_WITH_TIMEOUT(stored(QStringLiteral("/alice/PC/Work Docs/b.txt"), "bravo"), kWork);
    // Only the name on the service changes; the folder on disk is still home/work/Docs.
    QCOMPARE(m_model->itemAt(m_model->index(rowOf(QStringLiteral("Work Docs")), 0))->path, other);
}

void TestBackupPage::aFolderTheManagerRefusesIsReported()
{
    // The same folder dropped again: the manager refuses and the page says why.
    ywGui *w = window();
    // Counted before the drop because the refusal arrives later, and earlier tests have already
    // left questions in the list.
    const int before = (*m_prompter)->count();
    emit w->form()->folderView->pathDropped(home(QStringLiteral("Docs")));
    QTRY_COMPARE_WITH_TIMEOUT((*m_prompter)->count(), before + 1, kWork);
    const prompt::Message shown = (*m_prompter)->asked().last().message;
    QCOMPARE(shown.icon, prompt::Icon::Critical);
    QCOMPARE(shown.text, QStringLiteral("%1 encountered an error while trying to add the folder to backup")
                             .arg(WhiteLabel::instance()->productName()));
    QCOMPARE(shown.informativeText, QStringLiteral("The folder is already added to backup"));
    QCOMPARE(shown.title, WhiteLabel::instance()->productNameShort());
}

void TestBackupPage::menuActionsScanSuspendAndShowErrors()
{
    QVERIFY(rowOf(QStringLiteral("Docs")) >= 0);
    // Looks the row up on each call instead of keeping an item, since the model can change between
    // calls. The item is used without a null check, so "Docs" has to be present, as the check
    // above makes sure.
    auto suspended = [this] { return m_model->itemAt(m_model->index(rowOf(QStringLiteral("Docs")), 0))->suspended; };

    // Scan finds a new file.
    write(QStringLiteral("Docs/c.txt"), "charlie");
    CHOOSE(QStringLiteral("Docs"), QStringLiteral("Scan 'Docs'"));
    QTRY_VERIFY_WITH_TIMEOUT(stored(QStringLiteral("/alice/PC/Docs/c.txt"), "charlie"), kWork);

    // Suspended, a scan finds nothing; resumed, the folder goes on.
    CHOOSE(QStringLiteral("Docs"), QStringLiteral("Suspend backup of 'Docs'"));
    QTRY_VERIFY_WITH_TIMEOUT(suspended(), kWork);
    // Written only after the model shows the suspension, so its later upload belongs to the scan
    // that follows the resume.
    write(QStringLiteral("Docs/d.txt"), "delta");
    CHOOSE(QStringLiteral("Docs"), QStringLiteral("Resume backup of 'Docs'"));
    QTRY_VERIFY_WITH_TIMEOUT(!suspended(), kWork);
    CHOOSE(QStringLiteral("Docs"), QStringLiteral("Scan 'Docs'"));
    QTRY_VERIFY_WITH_TIMEOUT(stored(QStringLiteral("/alice/PC/Docs/d.txt"), "delta"), kWork);

    // A file the service refuses: the folder's errors open the errors window.
    // A refusal (400), not a 500: the upload engine takes a 500 for a service
    // that is down and holds the file back several times before it counts
    // as an error.
    const int fault = g_emulator->addFault(yemu::Fault::withStatus(QStringLiteral("^/files/v1/upload/"), 400));
    write(QStringLiteral("Docs/broken.txt"), "refused");
    CHOOSE(QStringLiteral("Docs"), QStringLiteral("Scan 'Docs'"));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_model->itemAt(m_model->index(rowOf(QStringLiteral("Docs")), 0))->uploadErrors.counts.value(Mountpoint::UploadErrorCount).files > 0,
        kWork);
    // Lifted once the error has been counted: the emulator is shared, and the exclusions test
    // needs its own uploads to succeed.
    g_emulator->removeFault(fault);
    CHOOSE(QStringLiteral("Docs"), QStringLiteral("Show errors"));
    UploadErrorWidget *errors = topLevel<UploadErrorWidget>();
    QVERIFY(errors);
    QVERIFY(errors->isVisible());
    QCOMPARE(errors->mountpoint(), m_model->itemAt(m_model->index(rowOf(QStringLiteral("Docs")), 0))->id);
    errors->close();
}

void TestBackupPage::exclusionsWindowStoresWhatIsTicked()
{
    const QString docs = home(QStringLiteral("Docs"));
    // The subfolder has to exist before the window opens, since its entry is looked up in the tree
    // straight away.
    write(QStringLiteral("Docs/skip/old.txt"), "old");
    ywGui *w = window();
    // The button works on the current row, so the row is selected first; the location label below
    // confirms which folder was opened.
    w->form()->folderView->setCurrentIndex(m_model->index(rowOf(QStringLiteral("Docs")), 0));
    w->form()->pushButton_3->click();
    YExcludeWidget *ex = topLevel<YExcludeWidget>();
    QVERIFY(ex);
    // Becomes null when the window is destroyed, so the last line can check that closing also
    // deletes it.
    QPointer<YExcludeWidget> guard(ex);
    Ui::YExcludeWidget *ui = ex->form();
    QCOMPARE(ui->locationLabel->text(), docs);
    // isHidden() tells whether the bar itself was hidden, whereas isVisible() would also be false
    // because of a hidden parent.
    QVERIFY(ui->bottomButtonBar->isHidden());
    QAbstractItemModelTester tester(ex->sortModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);

    // The root of the view is the folder; its entries are listed.
    YFileSystemModel *tree = ex->treeModel();
    const QModelIndex skipSource = tree->indexForPath(home(QStringLiteral("Docs/skip")));
    QVERIFY(skipSource.isValid());
    // The view shows the sorted model, so the tree's index has to be mapped. It is kept as a
    // persistent index because rows may move while the test runs.
    const QPersistentModelIndex skip = ex->sortModel()->mapFromSource(skipSource);
    QCOMPARE(skip.parent(), ui->treeView->rootIndex());

    // Ticked and Cancelled: nothing pending, nothing stored.
    QVERIFY(ex->sortModel()->setData(skip, Qt::Checked, Qt::CheckStateRole));
    QVERIFY(!ui->bottomButtonBar->isHidden());
    // Created after the tick, so it records only what Cancel causes.
    QSignalSpy redrawn(ex->sortModel(), &QAbstractItemModel::dataChanged);
    ui->CancelButton->click();
    QVERIFY(ui->bottomButtonBar->isHidden());
    QVERIFY(!tree->hasPendingChanges());
    // The view is told, so the box shows unticked again.
    QVERIFY(!redrawn.isEmpty());
    QCOMPARE(redrawn.first().at(0).toModelIndex(), QModelIndex(skip));
    QCOMPARE(skip.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));

    // Ticked and applied: the manager stores it and the next scan leaves it out.
    QVERIFY(ex->sortModel()->setData(skip, Qt::Checked, Qt::CheckStateRole));
    ui->applyButton->click();
    QVERIFY(ui->bottomButtonBar->isHidden());
    MountpointManager *mm = manager();
    auto excluded = [&] {
        YExcluder::YExcludes table;
        // The table belongs to the manager's thread, so it is copied there while this thread
        // waits.
        QMetaObject::invokeMethod(mm, [&] { table = mm->excludeTable(); }, Qt::BlockingQueuedConnection);
        return table.values().contains(home(QStringLiteral("Docs/skip")));
    };
    QTRY_VERIFY_WITH_TIMEOUT(excluded(), kWork);
    write(QStringLiteral("Docs/skip/new.txt"), "left out");
    write(QStringLiteral("Docs/kept.txt"), "kept");
    CHOOSE(QStringLiteral("Docs"), QStringLiteral("Scan 'Docs'"));
    // The arrival of kept.txt shows that a scan has taken place. Without that wait the check on
    // new.txt would pass simply because nothing had been scanned yet.
    QTRY_VERIFY_WITH_TIMEOUT(stored(QStringLiteral("/alice/PC/Docs/kept.txt"), "kept"), kWork);
    QVERIFY(!stored(QStringLiteral("/alice/PC/Docs/skip/new.txt"), "left out"));

    // Up one level climbs to the home folder.
    ui->levelUpButton->click();
    QCOMPARE(ui->locationLabel->text(), home(QString()).chopped(1));
    QVERIFY(!ui->levelUpBar->isHidden());
    ex->close();
    QTRY_VERIFY(!guard);
}

void TestBackupPage::weeklyScheduleIsStoredByTheManagerAndReloads()
{
    ywGui *w = window();
    Ui::ywGui *ui = w->form();
    ui->s_p_scheduledBackup->click();
    ui->s_WeekDayWidget->findChild<QCheckBox *>(QStringLiteral("weekday_3"))->click();
    ui->s_ScheduledStartAtTimeEdit->setTime(QTime(22, 0));
    ui->s_ScheduledStopAfterNHoursTimeEdit->setTime(QTime(4, 0));
    QVERIFY(!ui->s_UseScheduleApplyButtonWidget->isHidden());
    ui->s_ScheduledBackupApplyButton->click();
    MountpointManager *mm = manager();
    auto managerHas = [&] {
        bool has = false;
        QMetaObject::invokeMethod(mm, [&] { has = mm->hasSchedules(); }, Qt::BlockingQueuedConnection);
        return has;
    };
    // The manager and the model are waited for separately, because the model may learn of the
    // stored schedule later than the manager.
    QTRY_VERIFY_WITH_TIMEOUT(managerHas(), kWork);
    QTRY_COMPARE_WITH_TIMEOUT(m_model->storedSchedules().size(), 1, kWork);
    QCOMPARE(m_model->storedSchedules().first().start.day, 3);
    // Day 3 at 22:00 plus 4 hours is 26:00, which wraps to 2:00 on day 4.
    QCOMPARE(m_model->storedSchedules().first().end.day, 4);
    QCOMPARE(m_model->storedSchedules().first().end.hour, 2);

    // A new window loads it from the model.
    w->close();
    // Without this wait the next call could return the window being closed, and the checks would
    // read its old fields instead of reloaded ones.
    QTRY_VERIFY(!qobject_cast<WindowManager *>(m_world->windowManager())->mainWindow());
    w = window();
    ui = w->form();
    QVERIFY(ui->s_p_scheduledBackup->isChecked());
    QVERIFY(ui->s_WeekDayWidget->findChild<QCheckBox *>(QStringLiteral("weekday_3"))->isChecked());
    QCOMPARE(ui->s_ScheduledStartAtTimeEdit->time(), QTime(22, 0));
    // The stored end is day 4 at 2:00, but the field must show the length again, 4:00, and not the
    // time of day.
    QCOMPARE(ui->s_ScheduledStopAfterNHoursTimeEdit->time(), QTime(4, 0));
    // Filling the fields from the model must not count as an edit, or the Apply bar would show in
    // a freshly opened window.
    QVERIFY(ui->s_UseScheduleApplyButtonWidget->isHidden());

    // Automatic backup clears it.
    ui->s_p_automaticBackup->click();
    QTRY_VERIFY_WITH_TIMEOUT(!managerHas(), kWork);
    QVERIFY(m_model->storedSchedules().isEmpty());
}

void TestBackupPage::removalTakesTheFolderOut()
{
    ywGui *w = window();
    QVERIFY(rowOf(QStringLiteral("Work Docs")) >= 0);
    (*m_prompter)->answer(QStringLiteral("OK"));
    CHOOSE(QStringLiteral("Work Docs"), QStringLiteral("Delete 'Work Docs'"));
    QCOMPARE((*m_prompter)->asked().last().message.text, QStringLiteral("Do you really want to remove this folder from backup?"));
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(QStringLiteral("Work Docs")) < 0, kWork);
    // The names overlap, so this makes sure that only the chosen folder was removed.
    QVERIFY(rowOf(QStringLiteral("Docs")) >= 0);
    Q_UNUSED(w);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("YELVO_TEST_LOG"))
        log4cxx::BasicConfigurator::configure();
    return runWiredToEmulator(g_emulator, [&] {
        // Lives inside the callback, so its members, the replaced clock and the temporary folder
        // among them, are gone before the callback returns.
        TestBackupPage test;
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_backuppage.moc"
