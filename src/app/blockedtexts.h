#pragma once

#include "transformmodel.h"

#include <QString>

// The name-repair list's texts of a blocked sync operation: a one-line title
// and a sentence with advice. Anything else reads "Unknown error <kind>".
QString blockedShortText(blockitem::block_action kind);
QString blockedLongText(blockitem::block_action kind);
