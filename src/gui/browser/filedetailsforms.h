#pragma once

// The forms of the file details windows and of the download wizard they
// open for a revision, for code outside the windows that looks at their widgets.
#include "ui_yfullscreenimageviewer.h"
#include "ui_ysharedfiledialog.h"
#include "ui_ywdownloadwizardcontinue.h"
#include "ui_ywfiledetaildialog.h"
