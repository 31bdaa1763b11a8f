#pragma once

// What the program's entry needs before the application object exists.

#include <QString>

class QtSingleApplication;

// The high-DPI switch "use_desktop_scaling" of the settings store, read before
// the application object exists: only the exact text "true" counts as true,
// and a missing value counts as true.
bool readDesktopScaling();

// The client's application-data folder and its log folder "<application data>/log".
QString application_data_folder();
QString log_folder();

// Installs the crash-dump writer for the log folder.
bool install_crash_filter();

// The marker of a running unattended set-up, in the user's private temporary
// folder, and its test: a present marker is removed and the test answers true.
QString autosetup_marker_path();
bool autosetup_is_running();

// Unattended set-up is not part of this build yet: says so and returns a
// non-zero exit code, so that the entry ends without running an event loop.
int start_autosetup_unavailable(QtSingleApplication &app);

// A test hook: with YELVO_TEST_FORCE_CRASH=1 in the environment the program
// crashes on purpose right after start-up, to show the crash-dump writer.
void crash_when_asked();
