/*
 * Builds the Qt style sheet strings for the setup window's labels, buttons and lists, mostly from
 * a product name. The label sheets join a colour to a font declaration, which is made of the
 * brand's font family and a point size that grows with the screen's logical resolution. Button
 * sheets are written out whole for some brands and filled from a colour table for the rest.
 * Strings are made afresh on every call, so a widget follows a change of resolution only when its
 * sheet is set again.
 */
#include "setupcss.h"

#include "logging.h"

#include <QGuiApplication>
#include <QHash>
#include <QPair>
#include <QScreen>

namespace setup_css {

namespace {

const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("SETUP");

const QString OwnBrand = QStringLiteral("Yelvocloud");
// The inner quotation marks and the closing semicolon are part of the value. font_with puts the
// family last, so callers can append a closing brace directly; a new family must end in a
// semicolon too.
const QString DefaultFamily = QStringLiteral("\"Roboto,'Helvetica Neue',Helvetica,Arial,sans-serif\";");

std::function<qreal()> &dpi_source()
{
    // Built on first use, so it exists however early a caller asks for it. It is shared by the
    // whole process and stays empty until a source is set.
    static std::function<qreal()> source;
    return source;
}

// Background and text colour of the main buttons.
QPair<QString, QString> button_colours(const QString &product)
{
    // Background first, text second. Kvistel Cloud needs no row, because button_css returns a
    // complete sheet for it.
    static const QHash<QString, QPair<QString, QString>> table = {
        {QStringLiteral("Yelvocloud"), {QStringLiteral("rgb(69, 170, 60)"), QStringLiteral("#ffffff")}},
        {QStringLiteral("Marvona Sky"), {QStringLiteral("#7907B3"), QStringLiteral("#ffffff")}},
        {QStringLiteral("Marvona Cloud"), {QStringLiteral("#7907B3"), QStringLiteral("#ffffff")}},
        {QStringLiteral("Skarvel Space"), {QStringLiteral("#EC6608"), QStringLiteral("#ffffff")}},
        {QStringLiteral("Voltagard Cloud"), {QStringLiteral("#000000"), QStringLiteral("#ffffff")}},
        {QStringLiteral("Brisholm Cloud"), {QStringLiteral("#1789E6"), QStringLiteral("#ffffff")}},
        {QStringLiteral("Orbelia Cloud"), {QStringLiteral("#EF7C00"), QStringLiteral("#ffffff")}},
    };
    // An unknown product yields a pair of empty strings; button_css takes the empty first half as
    // the sign to fall back on OwnBrand.
    return table.value(product);
}

QString body_family(const QString &product)
{
    if (product == QLatin1String("Kvistel Cloud"))
        return QStringLiteral("\"Kvistel Medium\";");
    if (product == QLatin1String("Orbelia Cloud"))
        return QStringLiteral("\"Eurostile\";");
    return DefaultFamily;
}

QString heading_family(const QString &product)
{
    if (product == QLatin1String("Marvona Sky") || product == QLatin1String("Marvona Cloud"))
        return QStringLiteral("\"Pebble CAPS\";");
    return body_family(product);
}

int scaled(int points)
{
    // One step, not a proportion: 120 and 192 dpi give the same size. The result is cut, not
    // rounded, so 18 becomes 22 (from 22.5), 10 becomes 12 and 8 becomes 10.
    return logical_dpi() / 96.0 > 1.0 ? int(points * 1.25) : points;
}

QString font_with(const QString &family, int points)
{
    return QStringLiteral("font: ") + QString::number(scaled(points)) + QStringLiteral("pt ") + family;
}

} // namespace

qreal logical_dpi()
{
    // An installed source wins over the screen, so a test that sets one needs no application
    // object.
    if (const auto &source = dpi_source())
        return source();
    // The cast gives null both without an application and with a plain QCoreApplication, so
    // primaryScreen is asked only when a GUI application is running.
    const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance())
                                ? QGuiApplication::primaryScreen()
                                : nullptr;
    return screen ? screen->logicalDotsPerInchX() : 96.0;
}

void set_logical_dpi_source(std::function<qreal()> source)
{
    // Only sheets built after this call see the new source; strings already handed out keep their
    // sizes.
    dpi_source() = std::move(source);
}

QString font_css(const QString &product, int points)
{
    return font_with(body_family(product), points);
}

QString heading_font_css(const QString &product, int points)
{
    return font_with(heading_family(product), points);
}

QString button_css(const QString &product)
{
    const QPair<QString, QString> known = button_colours(product);
    YLOG_DEBUG(logger, "button_css %1 %2 %3", product, known.first, known.second);
    if (product == QLatin1String("Kvistel Cloud"))
        return QStringLiteral(" QPushButton {    color: #282a2f;    background-color: #fdf238;    border: 3px solid "
                              "#282a2f;    border-radius: 0;    text-align: center;    overflow: hidden;    "
                              "text-decoration: none;    vertical-align: middle;    height: 40px;    white-space: "
                              "nowrap;}");
    // A partial match: a name that merely contains Marvona gets this sheet even without a row in
    // the table.
    if (product.contains(QLatin1String("Marvona")))
        return QStringLiteral(" QPushButton {    color: #ffffff;    background-color: #7907B3;    border-radius: "
                              "15px;    text-align: center;    overflow: hidden;    text-decoration: none;    "
                              "vertical-align: middle;    height: 30px;    white-space: nowrap;}");
    // For an unlisted product both strings are empty, so the own brand's rgb(69, 170, 60) on white
    // text is used.
    const QPair<QString, QString> colours = known.first.isEmpty() ? button_colours(OwnBrand) : known;
    const QString &b = colours.first;
    const QString &t = colours.second;
    return QStringLiteral("QPushButton:hover{        background-color: ") + b + QStringLiteral(";        color: ") + t
           + QStringLiteral(";}QPushButton {        border-radius: 4px;        padding: 5px 15px 2px 5px;        "
                            "background-color: ")
           + b + QStringLiteral(";        color: ") + t
           + QStringLiteral(";        font: bold large \"Roboto,'Helvetica Neue',Helvetica,Arial,sans-serif\";    "
                            "    height: 35px;        border: 1px solid rgb(226, 226, 226);}QPushButton:disabled {    "
                            "    background: transparent ")
           + b + QStringLiteral(";        padding-top: 2px;        padding-left: 3px;        color: black;}");
}

QString link_button_css(const QString &colour)
{
    // The colour goes in as given, so it must be in a form style sheets accept, such as #9C61E8.
    return QStringLiteral("QPushButton { border:0px; text-decoration:underline; color: ") + colour
           + QStringLiteral("}");
}

QString disabled_change_button_css(const QString &product)
{
    // Differs from the enabled sheet in the colour alone, so the button keeps its size when the
    // two are swapped.
    return QStringLiteral("QPushButton {    border:0px;    color: #a8a8a8;    text-decoration:underline;    ")
           + font_css(product, 8) + QStringLiteral("}");
}

QString enabled_change_button_css(const QString &product)
{
    return QStringLiteral("QPushButton {    border:0px;    color: #9C61E8;    text-decoration:underline;    ")
           + font_css(product, 8) + QStringLiteral("}");
}

QString body_label_css(const QString &product)
{
    // Without a selector the declarations apply to the widget they are set on and to its children.
    // The other label sheets work the same way.
    return QStringLiteral("color:rgb(88,88,88);") + font_css(product, 10);
}

QString checkbox_css(const QString &product)
{
    return QStringLiteral("color:rgb(90,90, 90);spacing: 20px;") + font_css(product, 10);
}

QString disabled_location_css(const QString &product)
{
    return QStringLiteral("color:rgb(180,180,180);") + font_css(product, 8);
}

QString enabled_location_css(const QString &product)
{
    return QStringLiteral("color:rgb(90,90, 90);") + font_css(product, 8);
}

QString error_label_css(const QString &product)
{
    return QStringLiteral("color:rgb(255,0,0);") + font_css(product, 8);
}

QString small_label_css(const QString &product)
{
    return QStringLiteral("color:rgb(110,110,110);") + font_css(product, 7);
}

QString subtitle_css(const QString &product)
{
    QString colour = QStringLiteral("rgb(110,110,110)");
    if (product == QLatin1String("Brisholm Cloud"))
        colour = QStringLiteral("#5C6770");
    else if (product == QLatin1String("Voltagard Cloud"))
        colour = QStringLiteral("#000000");
    return QStringLiteral("color:") + colour + QStringLiteral(";") + font_css(product, 12);
}

QString title_css(const QString &product)
{
    QString colour = QStringLiteral("rgb(74,74,74)");
    if (product == QLatin1String("Brisholm Cloud"))
        colour = QStringLiteral("#18344B");
    else if (product == QLatin1String("Voltagard Cloud"))
        colour = QStringLiteral("#000000");
    else if (product == QLatin1String("Marvona Sky") || product == QLatin1String("Marvona Cloud"))
        colour = QStringLiteral("#7907B3");
    // The colours above need the exact name, this test only a part of it. Another name containing
    // Marvona keeps the grey, and heading_family then gives it the body font.
    const bool marvona = product.contains(QLatin1String("Marvona"));
    return QStringLiteral("color:") + colour + QStringLiteral(";")
           + (marvona ? heading_font_css(product, 18) : font_css(product, 18));
}

QString line_edit_css(const QString &)
{
    // The same for every brand, and the 18pt does not pass through scaled. The pencil is a Qt
    // resource, so it shows only once the resources are registered.
    return QStringLiteral("QLineEdit { border-top: 0px;border-left: 0px;border-right: 0px;padding-left:10px;color: "
                          "rgb(74,74,74);text-decoration: underline;font: 18pt \".SF NS Text\";background-image: "
                          "url(:/setup/non-wl-images/misc/pencil.png);background-repeat: "
                          "no-repeat;background-attachment: fixed;background-position: right; }");
}

QString list_css(const QString &)
{
    return QStringLiteral("QListView { /* Won't work without borders set */\tborder-radius: 5px;\tborder: 1px solid "
                          "#b8b8b8;\tpadding-top: 5px;}QListWidget::item{ \tbackground: "
                          "transparent;}QListWidget::item:selected{\t    background: transparent;}");
}

} // namespace setup_css
