#pragma once

#include <QString>

// The tray's text of `source` in the language of the interface; where the
// loaded translations have none, the English catalogue shipped with the tray
// gives it (its texts that are keys, such as "ywsystray.*", read as words).
QString tray_text(const char *source);
