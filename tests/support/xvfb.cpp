/*
 * Brings up a virtual X server and runs programs to their end. startXvfb() draws display numbers
 * and passes them to startOnce(), which starts the server and reads the number it reports; the
 * tries share one deadline. The caller owns the QProcess, which is still running when a display
 * name is returned.
 */
#include "xvfb.h"

#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QTest>

namespace testsupport {

namespace {

QString startOnce(QProcess &xvfb, int display, const QString &screenSize, QString *why, const QDeadlineTimer &deadline)
{
    // Descriptor 1 is standard output, so the number arrives there; display 142 with "1280x800"
    // runs with ":142" and "1280x800x24".
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(display), QStringLiteral("-displayfd"),
                                        QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), screenSize + QStringLiteral("x24"),
                                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!xvfb.waitForStarted(10000)) {
        *why = QStringLiteral("Xvfb did not start: ") + xvfb.errorString();
        return {};
    }
    QByteArray number;
    // The number may come in pieces, so only the newline ends it; a server that exits ends the
    // loop too.
    while (!number.endsWith('\n') && xvfb.state() == QProcess::Running && !deadline.hasExpired()) {
        // Waits in slices of at most a second; the lower bound of 1 keeps out -1, which would wait
        // without limit.
        xvfb.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 1000)));
        number += xvfb.readAllStandardOutput();
    }
    bool isNumber = false;
    number.trimmed().toInt(&isNumber);
    if (xvfb.state() != QProcess::Running || !isNumber) {
        *why = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(xvfb.readAllStandardError());
        // The process must have ended before the next attempt can start it again.
        xvfb.kill();
        xvfb.waitForFinished(5000);
        return {};
    }
    return QStringLiteral(":") + QString::fromLatin1(number.trimmed());
}

} // namespace

QString startXvfb(QProcess &xvfb, const QString &screenSize, QString *why, int timeoutMs)
{
    // A number of our own far from the usual ones, not Xvfb's -displayfd
    // search: two servers searching at once can both report the same free
    // number. A number that is taken makes the server end, and we try another.
    const QDeadlineTimer deadline(timeoutMs);
    for (int attempt = 0; attempt < 8 && !deadline.hasExpired(); ++attempt) {
        // Gives 100 to 899.
        const int number = 100 + int(QRandomGenerator::global()->bounded(800));
        const QString display = startOnce(xvfb, number, screenSize, why, deadline);
        if (!display.isEmpty())
            return display;
    }
    return {};
}

int runToEnd(const QProcessEnvironment &env, const QString &program, const QStringList &args, QByteArray *out,
             int timeoutMs, QProcess::ProcessChannelMode channels)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(channels);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    // Polls the state because waitForFinished() would block without running this thread's event
    // loop.
    if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return -2;
    }
    // Reached after a crash too, but not after -1 or -2, which leave *out untouched.
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
}

} // namespace testsupport
