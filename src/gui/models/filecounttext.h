#pragma once

#include "count.h"

#include <QString>

// "1 file ( 12 KB )" or "3 files ( 1.50 MB )": a number of files with their
// size, as the folder list, the download queue and the crash dialog show it.
QString file_count_text(const Count &count);
