/*
 * Checks the navigation buttons in two ways. A data-driven test maps a key and a status to an icon
 * path and confirms that the image files are in the resources. The other test puts four buttons
 * under one manager and sends them clicks and hover events, reading the result from the selection
 * flags, the click signals and the caption's style sheet. The expected colours are read from the
 * WhiteLabel instance, so they follow its configuration.
 */
#include "whitelabel.h"
#include "ywmainwbutton.h"

#include <QFile>
#include <QHBoxLayout>
#include <QtTest>

// The navigation buttons: three looks, exactly one selected.
class tst_MainWButton : public QObject
{
    Q_OBJECT

private:
    // Sends the event straight to the widget, so the hover state does not depend on where the real
    // pointer is. sendEvent() returns after delivery, and the look can be checked at once.
    static void enter(QWidget *w)
    {
        QEvent e(QEvent::Enter);
        QApplication::sendEvent(w, &e);
    }
    static void leave(QWidget *w)
    {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }

private slots:
    void iconsOfTheKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("path");
        // An empty status gives the plain file name, without a suffix.
        QTest::newRow("general") << "General" << "" << ":/images/non-wl-images/guibuttons/general/general.png";
        // Folder and file names come from a table rather than from the key itself: "Downloads"
        // leads to "status" and "Browse" to "folders".
        QTest::newRow("downloads over") << "Downloads" << "over"
                                        << ":/images/non-wl-images/guibuttons/status/status-over.png";
        QTest::newRow("browse selected") << "Browse" << "selected"
                                         << ":/images/non-wl-images/guibuttons/folders/folders-selected.png";
        QTest::newRow("Settings") << "Settings" << "" << ":/images/non-wl-images/guibuttons/settings/settings.png";
    }

    void iconsOfTheKeys()
    {
        QFETCH(QString, key);
        QFETCH(QString, status);
        QFETCH(QString, path);
        // The expected paths are those of the set without brand images, so the rows hold only
        // under this condition.
        QVERIFY(!WhiteLabel::instance()->hasBrandImages());
        YWMainWButton button(key);
        QCOMPARE(button.getIconForStatus(status), path);
        // Every look exists, in both image sets and both resolutions.
        QVERIFY2(QFile::exists(path), qPrintable(path));
        // The brand set mirrors the folders and file names below another prefix, so swapping the
        // prefix is enough to find the counterpart.
        QString brand = path;
        brand.replace(QStringLiteral(":/images/non-wl-images/guibuttons"), QStringLiteral(":/images/images/buttons"));
        QVERIFY(QFile::exists(brand));
        // Qt looks for the high-resolution version of an image under the same name with "@2x"
        // before the extension.
        QString twice = path;
        twice.replace(QStringLiteral(".png"), QStringLiteral("@2x.png"));
        QVERIFY(QFile::exists(twice));
    }

    void oneButtonStaysSelected()
    {
        QWidget bar;
        auto *layout = new QHBoxLayout(&bar);
        YWMainWButtonManager manager;
        QList<YWMainWButton *> buttons;
        for (const char *key : {"General", "Browse", "Downloads", "settings"}) {
            buttons << new YWMainWButton(QString::fromLatin1(key));
            buttons.last()->caption()->setText(QString::fromLatin1(key));
            layout->addWidget(buttons.last());
            // Selection is exclusive only among buttons known to the same manager, so each one is
            // registered as it is created.
            manager.addButton(buttons.last());
        }
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        YWMainWButton *a = buttons.at(0);
        YWMainWButton *b = buttons.at(1);
        QSignalSpy clickedA(a, &YWMainWButton::mouseClicked);
        QSignalSpy clickedB(b, &YWMainWButton::mouseClicked);
        const QString brandColour = WhiteLabel::instance()->baseColor();
        const QString hoverColour = WhiteLabel::instance()->baseColorAlt();

        // The forced click must act like a real one: it selects the button and emits mouseClicked
        // once.
        a->forceClickEvent();
        QVERIFY(a->isSelected());
        QCOMPARE(clickedA.count(), 1);
        // The searched text spans the end of the image address and the start of the colour, so
        // background and text colour are checked together and in this order.
        QVERIFY(a->caption()->styleSheet().contains("txtbg-selected.png);color:" + brandColour));

        // Hovering or leaving the selected button changes nothing.
        const QString selectedLook = a->caption()->styleSheet();
        // The enter goes to the icon and the leave to the caption, so both parts of the button are
        // shown to respect the selection.
        enter(a->iconPart());
        leave(a->caption());
        QCOMPARE(a->caption()->styleSheet(), selectedLook);

        // Hovering another one gives it the hover look, leaving takes it back.
        enter(b->caption());
        QVERIFY(b->caption()->styleSheet().contains("txtbg-over.png);color:" + hoverColour));
        leave(b->caption());
        QVERIFY(b->caption()->styleSheet().contains("txtbg.png);color:" + WhiteLabel::instance()->borderColor()));

        // Clicking it selects it and unselects the first.
        QTest::mouseClick(b->iconPart(), Qt::LeftButton);
        // The press was on the icon part, yet the signal comes from the button as a whole.
        QCOMPARE(clickedB.count(), 1);
        QVERIFY(b->isSelected());
        QVERIFY(!a->isSelected());
        QVERIFY(a->caption()->styleSheet().contains("txtbg.png);color:"));
        // A click on the selected one does nothing; a click on the caption selects too.
        QTest::mouseClick(b->iconPart(), Qt::LeftButton);
        QCOMPARE(clickedB.count(), 1);
        QTest::mouseClick(buttons.at(3)->caption(), Qt::LeftButton);
        // Each bool adds 0 or 1, so a sum of 1 means that one button is selected and the other
        // three are not.
        int selected = 0;
        for (YWMainWButton *button : buttons)
            selected += button->isSelected();
        QCOMPARE(selected, 1);
        QVERIFY(buttons.at(3)->isSelected());
    }
};

QTEST_MAIN(tst_MainWButton)
#include "tst_mainwbutton.moc"
