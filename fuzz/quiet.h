#pragma once

// Silences Qt's debug and warning lines (malformed input makes many), so
// that a fuzz run prints only its own findings.

#include <QtGlobal>

namespace fuzz {

inline const bool quiet = [] {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return true;
}();

} // namespace fuzz
