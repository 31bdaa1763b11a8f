// A process that calls exit() while the sign-in library and the upload engine
// run (a crash handler, a library's own exit, a test framework giving up) must
// end quietly: the engines' objects live on their own threads and must not be
// torn down by the static destructors, after Qt's own statics have gone.

#include "uploader.h"
#include "yauth.h"
#include "yupl.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

namespace {

int exitWhileRunning(int argc, char **argv, const QString &folder)
{
    QCoreApplication app(argc, argv);
    auto m = yauth::start(yauth::startconfig{[](const QString &) { return QByteArray(); },
                                             [](const QString &, const QByteArray &) {},
                                             []() { return std::make_shared<yauth::credentials>(); },
                                             yauth::yauthconfig{}});
    yauth::initialize();
    if (yupl::initialize(QDir(folder).filePath(QStringLiteral("reque_")), QStringLiteral("https://127.0.0.1:1/allocate"))
            .code() != 0)
        return 2;
    // The uploader has opened its stores once a call queued behind its start has run.
    const auto u = yupl::current_uploader();
    if (!u || !QMetaObject::invokeMethod(
                  u.get(), [] {}, Qt::BlockingQueuedConnection))
        return 3;
    std::exit(0);
}

} // namespace

class TestExitWhileRunning : public QObject
{
    Q_OBJECT

private slots:
    void exitEndsQuietly();
};

void TestExitWhileRunning::exitEndsQuietly()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--exit-child"), folder.path()});
    QVERIFY(child.waitForFinished(20000));
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, errors.constData());
    QVERIFY2(child.exitCode() == 0, errors.constData());
    QVERIFY2(!errors.contains("QObject") && !errors.contains("QSql"), errors.constData());
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--exit-child") == 0)
        return exitWhileRunning(argc, argv, QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TestExitWhileRunning test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_exitwhilerunning.moc"
