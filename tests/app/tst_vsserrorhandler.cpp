// The shadow-copy error handler in the upload engine: a locked file of an
// included kind is uploaded from the helper's copy, which is removed
// afterwards; other files, failed copies and aborts end as they should.

#include "../lib/yupl/signinfixture.h"
#include "clock.h"
#include "emulator.h"
#include "fakevsshelper.h"
#include "filefixtures.h"
#include "ratecontroller.h"
#include "requestcontext.h"
#include "servicehosts.h"
#include "vsserrorhandler.h"
#include "vssincludes.h"
#include "yupl.h"
#include "ywsettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

using namespace yupl;

namespace {

// Points at the emulator that lives on main's stack, so it is valid only while main runs. It is
// set before the test object is made.
yemu::Emulator *g_emulator = nullptr;
// The same object is handed to set_file_system in main, so a rule added here later applies to the
// engine's own file access.
std::shared_ptr<yfs::FaultyFileSystem> g_fs;

QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace

// The slots run in the order they are declared and share one stub, one handler and one fake
// helper, all made in initTestCase. State left by one test therefore meets the next: the helper's
// list of work bodies keeps growing, and a test that changes the helper's status sets it back to
// success before it ends.
class TestVssErrorHandler : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::shared_ptr<uploadstub> stub;
    std::shared_ptr<vss_error_handler> handler;
    FakeVssHelper helper;

    QString privateFolder() const { return dir.path() + QStringLiteral("/private"); }

    // Puts a real file on disk below "/locked/", the part of the path that the open rule from
    // initTestCase matches, and describes it as an upload. The remote side keeps the same relative
    // path, so "mail.pst" ends up at /alice/Yelvo/Sync/locked/mail.pst, where stored() looks.
    std::shared_ptr<uploaddata> lockedFile(const QString &name, const QByteArray &bytes)
    {
        const QString local = dir.path() + QStringLiteral("/locked/") + name;
        testsupport::writeFile(local, bytes);
        auto data = make_uploaddata(make_root(dir.path(), QStringLiteral("/alice/Yelvo/Sync")), local);
        data->tag = 5;
        return data;
    }

    // Searches what the spy has already recorded before waiting, so an end that came before this
    // call is still found, and ends of other uploads are passed over. The spy must exist before
    // the upload starts. After 200 rounds of at most 100 ms, about 20 seconds, the answer is a
    // Timeout error instead of a hang.
    Error finishedError(QSignalSpy &spy, upload_id_t id)
    {
        for (int round = 0; round < 200; ++round) {
            for (const auto &args : spy) {
                if (args.at(0).value<std::shared_ptr<uploadrequest>>()->id == id)
                    return args.at(1).value<Error>();
            }
            spy.wait(100);
        }
        return Error(Error::Timeout, QStringLiteral("no end"));
    }

    // Copies the current revision out inside the callback, so nothing of the store is used after
    // withStore returns. A name that is unknown, deleted or without a current revision gives an
    // empty optional.
    std::optional<yemu::Revision> stored(const QString &name)
    {
        std::optional<yemu::Revision> out;
        g_emulator->withStore([&](yemu::Store &store) {
            const auto node = store.node(QStringLiteral("/alice/Yelvo/Sync/locked/") + name);
            if (node && !node->deleted && node->current())
                out = *node->current();
        });
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/locked")));
        const QUrl base = g_emulator->baseUrl(false);
        ServiceHosts hosts = ServiceHosts::defaults();
        hosts.api = base.toString();
        hosts.upload = base.toString();
        setServiceHosts(hosts);
        YWSettings::instance()->setValue(settingkeys::YauthApiHost, base.toString());
        QCOMPARE(initialize(dir.filePath(QStringLiteral("db/reque_")), ClientRequestContext::allocateUrl()).code(), 0);
        stub = make_stub();
        QVERIFY(stub);

        // Every file below "/locked/" cannot be opened, as if another program held it.
        yfs::FaultyFileSystem::Rule locked;
        locked.op = yfs::FaultyFileSystem::OpOpen;
        // The copies go below "/private", which this text does not match, so only the originals
        // refuse to open.
        locked.pathContains = QStringLiteral("/locked/");
        locked.err = EACCES;
        g_fs->addRule(locked);

        QVERIFY(helper.start());
        handler = install_vss_error_handler();
        YVss::Client *client = handler->wrapper()->client();
        // Using one port as both ends of the range leaves the fake helper as the only one the
        // requester can find.
        client->requester()->setPortRange(helper.port(), helper.port());
        QDir().mkpath(privateFolder());
        QFile::setPermissions(privateFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString folder = privateFolder();
        // The folder is captured by value because the function outlives this scope. As the only
        // candidate, it is also the one place where the tests look for leftovers.
        client->setTempCandidates([folder] { return QStringList{folder}; });
    }

    void cleanupTestCase()
    {
        // The stub goes before the engine is shut down and the handler after it. Objects given to
        // deleteLater are then deleted by hand, since no event loop runs here to do it, and the
        // helper stops last.
        stub.reset();
        shutdown();
        handler.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        helper.stop();
    }

    void uploadedFromTheCopy()
    {
        yclock::ScopedClock clock(10);
        const QByteArray bytes("the mail store, held open by its program");
        auto data = lockedFile(QStringLiteral("mail.pst"), bytes);
        QSignalSpy spy(stub.get(), &uploadstub::finished);
        const upload_id_t id = stub->start(data);
        const Error err = finishedError(spy, id);
        QVERIFY2(!err.isError(), qPrintable(err.message()));
        const auto rev = stored(QStringLiteral("mail.pst"));
        QVERIFY(rev);
        QCOMPARE(rev->md5, md5(bytes));
        // Exactly one holds only because this is the first test to need the helper; later tests
        // compare with a count taken beforehand.
        QCOMPARE(helper.workBodies().size(), 1);
        QVERIFY(helper.workBodies().first().contains(QFile::encodeName(data->localpath)));
        // The copy and its folder go once the upload has ended.
        QTRY_VERIFY(QDir(privateFolder()).isEmpty());
        QCOMPARE(handler->pending_count(), 0);
    }

    void notClaimed()
    {
        auto data = lockedFile(QStringLiteral("notes.txt"), "plain text");
        QSignalSpy spy(stub.get(), &uploadstub::finished);
        // Earlier tests have left bodies in the helper, so the check is that the number does not
        // change, not that it is zero.
        const int bodies = helper.workBodies().size();
        const upload_id_t id = stub->start(data);
        QCOMPARE(finishedError(spy, id).code(), int(Error::NotOpen));
        QCOMPARE(helper.workBodies().size(), bodies);
    }

    void failedCopyFailsTheUpload()
    {
        yclock::ScopedClock clock(100);
        helper.setStatus({QByteArray("MSG_HELLOWORK_RESPONSE_VSSFAIL")});
        auto data = lockedFile(QStringLiteral("catalog.lrcat"), "catalogue");
        QSignalSpy spy(stub.get(), &uploadstub::finished);
        const upload_id_t id = stub->start(data);
        const Error err = finishedError(spy, id);
        // Set back before the checks, because a failed QCOMPARE returns at once and would leave
        // the failing status to the next test.
        helper.setStatus({QByteArray("MSG_HELLOWORK_RESPONSE_SUCCESS")});
        QCOMPARE(err.message(), QStringLiteral("Vss copy error"));
        QVERIFY(!stored(QStringLiteral("catalog.lrcat")));
        // There is no waiting here: by the time the upload reports its end, a failed copy must
        // have left nothing behind.
        QVERIFY(QDir(privateFolder()).isEmpty());
    }

    void abortWhileCopying()
    {
        yclock::ScopedClock clock(1000);
        helper.setStatus({}); // the helper never finishes
        YVss::Client *client = handler->wrapper()->client();
        client->requester()->setWorkTimeout(300);
        auto data = lockedFile(QStringLiteral("server.mdf"), "database");
        QSignalSpy spy(stub.get(), &uploadstub::finished);
        const upload_id_t id = stub->start(data);
        // The abort has to strike while the handler holds the upload, so the test waits until it
        // is pending.
        QTRY_COMPARE(handler->pending_count(), 1);
        stub->abort(id);
        QCOMPARE(finishedError(spy, id).code(), int(Error::Cancelled));
        // The abort takes the upload off the handler's list at once, although the helper has not
        // answered and the copy is still running.
        QCOMPARE(handler->pending_count(), 0);
        // The copy goes on to its end and is dropped.
        QTRY_VERIFY_WITH_TIMEOUT(!client->isRunning() && client->openCount() == 0, 20000);
        QVERIFY(QDir(privateFolder()).isEmpty());
        helper.setStatus({QByteArray("MSG_HELLOWORK_RESPONSE_SUCCESS")});
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the emulator and so destroyed after it, which keeps the emulator's data
    // folder in place for as long as the emulator exists.
    QTemporaryDir dir;
    yemu::Options options;
    options.dataDir = dir.filePath(QStringLiteral("emulator"));
    options.accessTokenSecs = 30LL * 86400;
    yemu::Emulator emulator(options);
    QString why;
    if (!emulator.start(&why) || !emulator.addAccount(QStringLiteral("alice"), QStringLiteral("pw"))) {
        qWarning("emulator: %s", qPrintable(why));
        return 1;
    }
    g_emulator = &emulator;
    RateController::create(2, 0);
    g_fs = std::make_shared<yfs::FaultyFileSystem>();
    set_file_system(g_fs);
    // The handler claims files by this list; without it the locked mail store would end like the
    // text file in notClaimed().
    vss_set_includes(vss_default_includes());
    if (!startSignInWithToken(emulator.createAccessToken(QStringLiteral("alice"))))
        return 1;
    TestVssErrorHandler test;
    const int status = QTest::qExec(&test, argc, argv);
    yauth::shutdown();
    return status;
}

#include "tst_vsserrorhandler.moc"
