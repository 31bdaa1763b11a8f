#pragma once

// What the program's entry needs before the application object exists.

#include <QByteArray>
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

// The configuration of "--autosetup <configuration>": the argument, which is
// then blanked in the process's visible command line, or, for "-", standard
// input (at most 256 KiB), so that an installer need not put the one-time
// token on a command line.
QByteArray take_autosetup_configuration(char *argument);

// A test hook: with YELVO_TEST_FORCE_CRASH=1 in the environment the program
// crashes on purpose right after start-up, to show the crash-dump writer.
void crash_when_asked();
