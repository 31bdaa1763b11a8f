#pragma once

#include <QString>
#include <QtGlobal>

namespace platform {

// A stable 32-bit number that identifies this machine: the first eight hex
// digits of the systemd/D-Bus machine id, or else the file-system id of the
// root file system. `ok` is false when neither can be read.
quint32 machineNumber(bool *ok);

// Parses the first eight hexadecimal digits of a machine-id text; exposed for tests.
quint32 machineNumberFromId(const QByteArray &machineId, bool *ok);

} // namespace platform
