#include "xvfb.h"

#include <QDeadlineTimer>

namespace testsupport {

namespace {

QString startOnce(QProcess &xvfb, const QString &screenSize, QString *why, const QDeadlineTimer &deadline)
{
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                        QStringLiteral("0"), screenSize + QStringLiteral("x24"),
                                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!xvfb.waitForStarted(10000)) {
        *why = QStringLiteral("Xvfb did not start: ") + xvfb.errorString();
        return {};
    }
    QByteArray number;
    while (!number.endsWith('\n') && xvfb.state() == QProcess::Running && !deadline.hasExpired()) {
        xvfb.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 1000)));
        number += xvfb.readAllStandardOutput();
    }
    bool isNumber = false;
    number.trimmed().toInt(&isNumber);
    if (xvfb.state() != QProcess::Running || !isNumber) {
        *why = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(xvfb.readAllStandardError());
        xvfb.kill();
        xvfb.waitForFinished(5000);
        return {};
    }
    // Display 0 is a display like any other: on a machine without X it is the first free one.
    return QStringLiteral(":") + QString::fromLatin1(number.trimmed());
}

} // namespace

QString startXvfb(QProcess &xvfb, const QString &screenSize, QString *why, int timeoutMs)
{
    // Two servers started at once can both pick the same free number; the
    // loser ends with "server already running" and simply tries again.
    const QDeadlineTimer deadline(timeoutMs);
    for (int attempt = 0; attempt < 5 && !deadline.hasExpired(); ++attempt) {
        const QString display = startOnce(xvfb, screenSize, why, deadline);
        if (!display.isEmpty())
            return display;
    }
    return {};
}

} // namespace testsupport
