#pragma once

// The style sheets of the setup window, per partner brand. Each function takes
// the brand's product name (names are compared exactly; an unknown name gets
// the own brand's look) and keeps no state. Font sizes grow by a quarter on
// screens above 96 logical dots per inch.

#include <QString>

#include <functional>

namespace setup_css {

QString font_css(const QString &product, int points);
QString heading_font_css(const QString &product, int points);
QString button_css(const QString &product);
QString link_button_css(const QString &colour);
QString disabled_change_button_css(const QString &product);
QString enabled_change_button_css(const QString &product);
QString body_label_css(const QString &product);
QString checkbox_css(const QString &product);
QString disabled_location_css(const QString &product);
QString enabled_location_css(const QString &product);
QString error_label_css(const QString &product);
QString small_label_css(const QString &product);
QString subtitle_css(const QString &product);
QString title_css(const QString &product);
QString line_edit_css(const QString &product);
QString list_css(const QString &product);

// The screen's horizontal logical resolution: the primary screen's, 96 without
// one. Tests put a source of their own in (an empty function restores it).
qreal logical_dpi();
void set_logical_dpi_source(std::function<qreal()> source);

} // namespace setup_css
