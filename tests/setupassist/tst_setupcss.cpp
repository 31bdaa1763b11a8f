// The brand style sheets of the setup window.

#include "setupcss.h"

#include <QtTest>

using namespace setup_css;

// Compares the style sheets that setup_css builds for a product name with their exact expected
// text. The table-driven tests put the expected sheets in columns, which QTEST looks up by name
// for the current row. Font sizes depend on the screen's resolution, so the tests that check them
// first put a fixed value in place of the real one, and cleanup() takes it away again.
class tst_setupcss : public QObject
{
    Q_OBJECT

    static inline const QString Default = QStringLiteral("\"Roboto,'Helvetica Neue',Helvetica,Arial,sans-serif\";");

    // The sheet of brands that bring no button design of their own. The background b goes in three
    // times, for hover, normal and disabled; the text colour t only twice, as a disabled button is
    // always black.
    static QString generated(const QString &b, const QString &t)
    {
        return "QPushButton:hover{        background-color: " + b + ";        color: " + t
               + ";}QPushButton {        border-radius: 4px;        padding: 5px 15px 2px 5px;        "
                 "background-color: "
               + b + ";        color: " + t
               + ";        font: bold large \"Roboto,'Helvetica Neue',Helvetica,Arial,sans-serif\";        height: "
                 "35px;        border: 1px solid rgb(226, 226, 226);}QPushButton:disabled {        background: "
                 "transparent "
               + b + ";        padding-top: 2px;        padding-left: 3px;        color: black;}";
    }

private slots:
    // Runs after each test and each table row, so a resolution set by one does not reach the next.
    void cleanup() { set_logical_dpi_source({}); }

    void fonts_follow_the_brand_and_the_dpi_data()
    {
        QTest::addColumn<qreal>("dpi");
        QTest::addColumn<QString>("product");
        QTest::addColumn<int>("points");
        QTest::addColumn<QString>("font");
        QTest::addColumn<QString>("heading");
        // 96 dpi is the base at which point sizes stay as asked.
        QTest::newRow("96 dpi Orbelia") << 96.0 << "Orbelia Cloud" << 12 << "font: 12pt \"Eurostile\";"
                                        << "font: 12pt \"Eurostile\";";
        // 120 / 96 = 1.25, so 12 points become 15.
        QTest::newRow("120 dpi Orbelia") << 120.0 << "Orbelia Cloud" << 12 << "font: 15pt \"Eurostile\";"
                                         << "font: 15pt \"Eurostile\";";
        // The scaled size is cut off, not rounded: 7 * 1.25 = 8.75 gives 8. In the rows below 10
        // gives 12.5 and so 12, and 18 gives 22.5 and so 22.
        QTest::newRow("120 dpi 7") << 120.0 << "Yelvocloud" << 7 << "font: 8pt " + Default << "font: 8pt " + Default;
        QTest::newRow("120 dpi 8") << 120.0 << "Yelvocloud" << 8 << "font: 10pt " + Default << "font: 10pt " + Default;
        QTest::newRow("120 dpi 10") << 120.0 << "Yelvocloud" << 10 << "font: 12pt " + Default
                                    << "font: 12pt " + Default;
        QTest::newRow("120 dpi 18") << 120.0 << "Yelvocloud" << 18 << "font: 22pt " + Default
                                    << "font: 22pt " + Default;
        QTest::newRow("Kvistel") << 96.0 << "Kvistel Cloud" << 10 << "font: 10pt \"Kvistel Medium\";"
                                 << "font: 10pt \"Kvistel Medium\";";
        // The one row where the two columns differ: this brand has its own font for headings only.
        QTest::newRow("Marvona heading") << 96.0 << "Marvona Sky" << 10 << "font: 10pt " + Default
                                         << "font: 10pt \"Pebble CAPS\";";
        // The product name is compared with its case, so this spelling falls back to the default
        // font.
        QTest::newRow("lower case is unknown") << 96.0 << "orbelia cloud" << 10 << "font: 10pt " + Default
                                               << "font: 10pt " + Default;
    }

    void fonts_follow_the_brand_and_the_dpi()
    {
        QFETCH(qreal, dpi);
        QFETCH(QString, product);
        QFETCH(int, points);
        // Must come before the calls below, which ask the source for the resolution while they
        // build the sheet.
        set_logical_dpi_source([dpi] { return dpi; });
        QTEST(font_css(product, points), "font");
        QTEST(heading_font_css(product, points), "heading");
    }

    void buttons_follow_the_brand_data()
    {
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("style");
        QTest::newRow("Voltagard") << "Voltagard Cloud" << generated("#000000", "#ffffff");
        QTest::newRow("own") << "Yelvocloud" << generated("rgb(69, 170, 60)", "#ffffff");
        // An unknown product gets the same sheet as the row above, so a new brand still has usable
        // buttons.
        QTest::newRow("unknown") << "Nobody Cloud" << generated("rgb(69, 170, 60)", "#ffffff");
        // This brand and the next replace the sheet as a whole, with a leading blank and without
        // hover or disabled rules.
        QTest::newRow("Kvistel")
            << "Kvistel Cloud"
            << " QPushButton {    color: #282a2f;    background-color: #fdf238;    border: 3px solid #282a2f;    "
               "border-radius: 0;    text-align: center;    overflow: hidden;    text-decoration: none;    "
               "vertical-align: middle;    height: 40px;    white-space: nowrap;}";
        QTest::newRow("Marvona")
            << "Marvona Sky"
            << " QPushButton {    color: #ffffff;    background-color: #7907B3;    border-radius: 15px;    "
               "text-align: center;    overflow: hidden;    text-decoration: none;    vertical-align: middle;    "
               "height: 30px;    white-space: nowrap;}";
    }

    void buttons_follow_the_brand()
    {
        QFETCH(QString, product);
        QTEST(button_css(product), "style");
    }

    void titles_and_texts_follow_the_brand()
    {
        // At 96 dpi the sizes come out unscaled: 18 points for titles, 12 for subtitles, 10 for
        // the checkbox and 8 for the change button.
        set_logical_dpi_source([] { return 96.0; });
        // The buttons' table uses another product name of this brand; both lead to the same
        // colour.
        QCOMPARE(title_css("Marvona Cloud"), QStringLiteral("color:#7907B3;font: 18pt \"Pebble CAPS\";"));
        QCOMPARE(title_css("Brisholm Cloud"), "color:#18344B;font: 18pt " + Default);
        QCOMPARE(title_css("Nobody"), "color:rgb(74,74,74);font: 18pt " + Default);
        QCOMPARE(subtitle_css("Nobody"), "color:rgb(110,110,110);font: 12pt " + Default);
        QCOMPARE(subtitle_css("Voltagard Cloud"), "color:#000000;font: 12pt " + Default);
        QCOMPARE(enabled_change_button_css("Yelvocloud"),
                 "QPushButton {    border:0px;    color: #9C61E8;    text-decoration:underline;    font: 8pt "
                     + Default + "}");
        // Takes the colour itself and not a product name, since the link colour is a setting of
        // its own.
        QCOMPARE(link_button_css("#123456"),
                 QStringLiteral("QPushButton { border:0px; text-decoration:underline; color: #123456}"));
        QCOMPARE(checkbox_css("Orbelia Cloud"), QStringLiteral("color:rgb(90,90, 90);spacing: 20px;font: 10pt \"Eurostile\";"));
        // The last two sheets are checked only in part, so the rest of their text can change
        // without failing here.
        QVERIFY(line_edit_css("x").contains("url(:/setup/non-wl-images/misc/pencil.png)"));
        QVERIFY(list_css("x").startsWith("QListView { /* Won't work without borders set */\tborder-radius: 5px;"));
    }
};

QTEST_MAIN(tst_setupcss)
#include "tst_setupcss.moc"
