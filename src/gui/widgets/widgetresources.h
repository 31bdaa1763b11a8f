#pragma once

// Registers the images of the widgets library (the application icon, the
// navigation buttons' looks, the redirect page's loading indicator). Every
// widget that shows one calls it; calling it again does nothing.
void init_widget_resources();
