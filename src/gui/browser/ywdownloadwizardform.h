#pragma once

// The download wizard's form, for code outside the wizard that looks at its widgets.
#include "ui_ywdownloadwizardcontinue.h"
