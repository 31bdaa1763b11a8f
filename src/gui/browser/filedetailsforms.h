#pragma once

// The forms of the file details windows, for code outside the windows that
// looks at their widgets.
#include "ui_yfullscreenimageviewer.h"
#include "ui_ysharedfiledialog.h"
#include "ui_ywfiledetaildialog.h"
