#pragma once

#include <QString>

// The text of `source` in the language of the interface; where the loaded
// translations have none, the English catalogue shipped with these windows
// gives it (their texts that are keys, such as "yauth.*", read as words).
QString dialog_text(const char *context, const char *source);
