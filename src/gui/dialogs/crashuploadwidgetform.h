#pragma once

// The report window's form, for code outside the window that looks at its widgets.
#include "ui_crashuploadwidget.h"
