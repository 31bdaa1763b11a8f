#pragma once

// The download queues window's form, for code outside the window that looks at its widgets.
#include "ui_downloadqueuewidget.h"
