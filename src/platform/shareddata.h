#pragma once

#include <QString>

namespace platform {

// The machine-wide data folder where the client's helper programs (the
// shadow-copy requester, the file-manager extension) keep their logs: the
// folder named by the environment variable PROGRAMDATA when it is set and
// exists, else empty (there is no such folder on this machine).
QString shared_data_dir();

} // namespace platform
