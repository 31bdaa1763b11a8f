#pragma once

// The main window's form, for code outside the window that looks at its widgets.
#include "ui_ywgui.h"
