#pragma once

// The exclusions window's form, for code outside the window that looks at its widgets.
#include "ui_yexcludewidget.h"
