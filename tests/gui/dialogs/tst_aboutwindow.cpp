/*
 * Checks the about window against the brand, the running version and the update information it is
 * given. init() fixes the application version and allows updates before each test, so every
 * expected text is relative to 3.2.98.1071. A test then hands the window a version with
 * setUpdateInfo() or setAvailableVersion() and reads the status label and the install button,
 * which it finds by object name. The order of showing and announcing matters, since one of the two
 * calls takes effect only at the next showing.
 */
#include "whitelabel.h"
#include "ywaboutwindow.h"
#include "ywsettings.h"

#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

class tst_AboutWindow : public QObject
{
    Q_OBJECT

private:
    // findChild compares object names exactly and gives null for an unknown one, so a widget
    // renamed in the form must be renamed here too.
    static QLabel *label(YWAboutWindow &w, const char *name) { return w.findChild<QLabel *>(QLatin1String(name)); }
    static QPushButton *install(YWAboutWindow &w) { return w.findChild<QPushButton *>(QStringLiteral("pushButton")); }

    // Writes to the organisation's settings of the current user, with no application name. sync()
    // puts the value into storage at once, where a QSettings object made later by the window finds
    // it.
    static void allowUpdates(bool allowed)
    {
        QSettings org(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Yelvo"));
        org.setValue(QLatin1String(YWSettings::UpdatesAllowedKey), allowed);
        org.sync();
    }

private slots:
    // Runs before each data row as well, so the row that forbids updates does not affect those
    // after it.
    void init()
    {
        QCoreApplication::setApplicationVersion(QStringLiteral("3.2.98.1071"));
        allowUpdates(true);
    }

    void showsTheBrandAndTheVersion()
    {
        const WhiteLabel *brand = WhiteLabel::instance();
        YWAboutWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("About %1").arg(brand->productName()));
        QCOMPARE(label(window, "label_3")->text(), brand->productNameShort());
        QCOMPARE(label(window, "label_2")->text(), QStringLiteral("Version 3.2.98.1071"));
        QVERIFY(label(window, "terms_label")->text().contains(QStringLiteral("href=\"%1\"").arg(brand->termsUrl())));
        QVERIFY(label(window, "terms_label")->text().contains(QStringLiteral("Terms of use")));
        QVERIFY(label(window, "terms_label")->openExternalLinks());
        QVERIFY(!brand->companyName().isEmpty());
        QVERIFY(label(window, "label")->text().contains(brand->companyName()));
        QVERIFY(!label(window, "label_4")->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(window.size(), QSize(500, 230));

        // Before any check has answered it is up to date.
        window.setUpdateInfo(ClientVersion(), [] {});
        // An unset version and an empty callback are valid input: the window shows no offer and
        // keeps the button hidden.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(label(window, "statusLabel")->text(), QStringLiteral("Up to date!"));
        QVERIFY(install(window)->isHidden());

        // Ctrl+W only hides it.
        QApplication::setActiveWindow(&window);
        // The window is made active first because a window shortcut is matched only in the active
        // window.
        QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
        QVERIFY(!window.isVisible());
    }

    void offersOnlyANewerVersion_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<bool>("offered");
        QTest::newRow("newer minor") << "3.3.0.0" << true << true;
        QTest::newRow("newer build") << "3.2.98.1072" << true << true;
        // Lower in the second part though higher in the third: older.
        QTest::newRow("older") << "3.1.99.0" << true << false;
        QTest::newRow("same") << "3.2.98.1071" << true << false;
        QTest::newRow("unset") << "" << true << false;
        QTest::newRow("updates not allowed") << "4.0.0.0" << false << false;
    }

    void offersOnlyANewerVersion()
    {
        QFETCH(QString, announced);
        QFETCH(bool, allowed);
        QFETCH(bool, offered);
        allowUpdates(allowed);
        YWAboutWindow window;
        int installs = 0;
        window.setUpdateInfo(ClientVersion::fromString(announced), [&installs]() { ++installs; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // An offer both shows and enables the button; without one it is hidden and disabled, so it
        // cannot be triggered either way.
        QCOMPARE(!install(window)->isHidden(), offered);
        QCOMPARE(install(window)->isEnabled(), offered);
        if (!offered) {
            QCOMPARE(label(window, "statusLabel")->text(), QStringLiteral("Up to date!"));
            return;
        }
        QCOMPARE(label(window, "statusLabel")->text(), QStringLiteral("Version %1 is ready to install").arg(announced));
        QCOMPARE(install(window)->text(), QStringLiteral("Install update"));
        QTest::mouseClick(install(window), Qt::LeftButton);
        QCOMPARE(installs, 1);
        // Installing is left to the callback; the click itself does not close the window.
        QVERIFY(window.isVisible());
    }

    // A version announced while the window exists shows at once; new
    // update information waits for the next showing.
    void refreshesWhenShownOrAnnounced()
    {
        YWAboutWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(label(window, "statusLabel")->text(), QStringLiteral("Up to date!"));
        window.setAvailableVersion(3, 2, 99, 0, false);
        QCOMPARE(label(window, "statusLabel")->text(), QStringLiteral("Version 3.2.99.0 is ready to install"));

        window.setUpdateInfo(ClientVersion::fromString(QStringLiteral("3.0.0.0")), [] {});
        QCOMPARE(label(window, "statusLabel")->text(), QStringLiteral("Version 3.2.99.0 is ready to install"));
        window.hide();
        window.show();
        QCOMPARE(label(window, "statusLabel")->text(), QStringLiteral("Up to date!"));
        QVERIFY(install(window)->isHidden());
    }
};

QTEST_MAIN(tst_AboutWindow)
#include "tst_aboutwindow.moc"
