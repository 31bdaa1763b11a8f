#pragma once

#include <QProcess>
#include <QString>

namespace testsupport {

// Starts Xvfb on a display of its own, a free number it says when it is ready,
// and returns ":N", or an empty string with the reason in *why. The bound is
// generous: on a loaded machine Xvfb can take half a minute to come up.
QString startXvfb(QProcess &xvfb, const QString &screenSize, QString *why, int timeoutMs = 90000);

// Runs a program on the test's display (xdotool, import, a second start of
// the client) to its end while the event loop turns, as the peers of the test
// answer from it. Returns its exit code, or -1 when it did not start, -2 when
// it did not end within timeoutMs (it is then killed), -3 when it crashed;
// *out gets its standard output, and its standard error where merged.
int runToEnd(const QProcessEnvironment &env, const QString &program, const QStringList &args,
             QByteArray *out = nullptr, int timeoutMs = 30000,
             QProcess::ProcessChannelMode channels = QProcess::MergedChannels);

} // namespace testsupport
