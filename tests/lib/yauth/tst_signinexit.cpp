// The sign-in thread must be joined when the program ends, even when the
// program never calls yauth::shutdown: a running QThread destroyed at exit
// aborts the process.

#include "queuedsignalspy.h"
#include "yauth.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

using namespace yauth;

namespace {

int runUntilExit(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto m = yauth::start(startconfig{[](const QString &) { return QByteArray(); }, [](const QString &, const QByteArray &) {},
                                      []() { return std::make_shared<credentials>(); }, yauthconfig{}});
    QueuedSignalSpy loaded(m.get(), &manager::initial_token_loaded);
    yauth::initialize();
    if (!loaded.wait(5000))
        return 2;
    auto s = yauth::make_store();
    s->get([](std::shared_ptr<token>, std::shared_ptr<error>) {});
    return 0; // no shutdown: the application object's end must join the thread
}

int childMain(int argc, char **argv)
{
    const int code = runUntilExit(argc, argv);
    if (code != 0)
        return code;
    return yauth::is_running() ? 4 : 0;
}

} // namespace

class TestSignInExit : public QObject
{
    Q_OBJECT

private slots:
    void threadJoinedAtExit();
};

void TestSignInExit::threadJoinedAtExit()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--child"});
    QVERIFY(child.waitForFinished(20000));
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, errors.constData());
    QVERIFY2(!errors.contains("Destroyed while thread is still running"), errors.constData());
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--child") == 0)
            return childMain(argc, argv);
    }
    QCoreApplication app(argc, argv);
    TestSignInExit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signinexit.moc"
