#pragma once

#include <QProcess>
#include <QString>

namespace testsupport {

// Starts Xvfb on a display of its own, a free number it says when it is ready,
// and returns ":N", or an empty string with the reason in *why. The bound is
// generous: on a loaded machine Xvfb can take half a minute to come up.
QString startXvfb(QProcess &xvfb, const QString &screenSize, QString *why, int timeoutMs = 90000);

} // namespace testsupport
