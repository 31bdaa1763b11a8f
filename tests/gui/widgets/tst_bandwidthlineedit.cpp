/*
 * Drives a bandwidth editor through its child widgets: a click on the link opens an empty text
 * field, Return turns the typed rate into bytes and sends setBytes, and the link then shows the
 * result. Other tests check which texts the validator lets through and how completions and typed
 * text follow the unit. Whether rates are in bytes or bits is a setting of the shared YWSettings
 * instance, so it is put back to bytes before each test and each data row.
 */
#include "bandwidthlineedit.h"
#include "bwcompletermodel.h"
#include "utils.h"
#include "ywlineedit.h"
#include "ywsettings.h"

#include <QAbstractItemModelTester>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QVBoxLayout>
#include <QPushButton>
#include <QRegExpValidator>
#include <QtTest>

class tst_BandwidthLineEdit : public QObject
{
    Q_OBJECT

private:
    static ywLineEdit *field(BandwidthLineEdit &editor)
    {
        return editor.findChild<ywLineEdit *>(QStringLiteral("inputNewRateLineEdit"));
    }
    static QPushButton *link(BandwidthLineEdit &editor)
    {
        return editor.findChild<QPushButton *>(QStringLiteral("pushButton"));
    }

private slots:
    void init()
    {
        YWSettings::instance()->setUseKiloBits(false);
    }

    void typedRatesBecomeBytes_data()
    {
        QTest::addColumn<bool>("bits");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<qint64>("bytes");
        // 12.45 * 1,048,576 is 13,054,771.2, and the fraction is dropped.
        QTest::newRow("megabytes") << false << "12.45 MB/s" << "12.45 MB/s" << qint64(13054771);
        QTest::newRow("comma") << false << "12,5 MB/s" << "12,5 MB/s" << qint64(13107200);
        QTest::newRow("zeros dropped") << false << "12.50 MB/s" << "12.5 MB/s" << qint64(13107200);
        // Small rates are raised to a floor of 8192 bytes, and the field shows the raised value.
        QTest::newRow("kilobytes raised") << false << "5 KB/s" << "8 KB/s" << qint64(8192);
        QTest::newRow("kilobytes") << false << "100 KB/s" << "100 KB/s" << qint64(102400);
        // The first letter of the unit is enough to settle it: 3 * 1,048,576 = 3,145,728. With no
        // unit at all, as in the next row, the result is 0, which the link shows as "Unlimited".
        QTest::newRow("unit begun") << false << "3 M" << "3 M" << qint64(3145728);
        QTest::newRow("no unit") << false << "100" << "100" << qint64(0);
        // Bits are divided by eight: 8 * 1,048,576 / 8 = 1,048,576 bytes. The floor in the next
        // row is the same 8192 bytes, written as 64 Kbit/s.
        QTest::newRow("megabits") << true << "8 Mbit/s" << "8 Mbit/s" << qint64(1048576);
        QTest::newRow("kilobits raised") << true << "5 Kbit/s" << "64 Kbit/s" << qint64(8192);
    }

    void typedRatesBecomeBytes()
    {
        QFETCH(bool, bits);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(qint64, bytes);
        YWSettings::instance()->setUseKiloBits(bits);
        BandwidthLineEdit editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        QSignalSpy set(&editor, &BandwidthLineEdit::setBytes);

        QTest::mouseClick(link(editor), Qt::LeftButton);
        QVERIFY(editor.isEditing());
        QVERIFY(field(editor)->text().isEmpty());
        QTest::keyClicks(field(editor), typed);
        // Keys go through the validator one at a time, so this also shows that every beginning of
        // the text can be typed.
        QCOMPARE(field(editor)->text(), typed);
        QTest::keyClick(field(editor), Qt::Key_Return);

        QCOMPARE(set.count(), 1);
        QCOMPARE(set.first().first().toLongLong(), bytes);
        QCOMPARE(field(editor)->text(), shown);
        QVERIFY(!editor.isEditing());
        QCOMPARE(link(editor)->text(),
                 bytes > 0 ? format_rate_per_second(bytes, bits) : QStringLiteral("Unlimited"));
    }

    void validatorRefusesOtherText_data()
    {
        QTest::addColumn<bool>("bits");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("acceptable");
        QTest::newRow("bytes") << false << "12.45 MB/s" << true;
        QTest::newRow("bytes begun") << false << "12 K" << true;
        QTest::newRow("bits in byte mode") << false << "12 Mbit/s" << false;
        QTest::newRow("letters") << false << "abc" << false;
        QTest::newRow("six digits") << false << "123456 MB/s" << false;
        QTest::newRow("bits") << true << "12 Kbit/s" << true;
        QTest::newRow("bytes in bit mode") << true << "12 KB/s" << false;
    }

    void validatorRefusesOtherText()
    {
        QFETCH(bool, bits);
        QFETCH(QString, text);
        QFETCH(bool, acceptable);
        YWSettings::instance()->setUseKiloBits(bits);
        BandwidthLineEdit editor;
        const QValidator *validator = field(editor)->validator();
        QVERIFY(validator);
        // validate() takes the text by non-const reference and may change it, hence the copy.
        QString copy = text;
        int pos = 0;
        QCOMPARE(validator->validate(copy, pos) == QValidator::Acceptable, acceptable);
        // Each further letter sits in its own optional group, so "M", "MB" and "MB/" all match
        // while the unit is being typed.
        QCOMPARE(bwcompletermodel::unitAlternation(QStringLiteral("MB/s"), QStringLiteral("KB/s")),
                 QStringLiteral("((M(B(/(s)?)?)?)?|(K(B(/(s)?)?)?)?)?"));
        // Letters common to both units are written once, and the pattern branches only where they
        // differ, here at i and y.
        QCOMPARE(bwcompletermodel::unitAlternation(QStringLiteral("Mbit/s"), QStringLiteral("Mbyt/s")),
                 QStringLiteral("(M(b((i(t(/(s)?)?)?)?|(y(t(/(s)?)?)?)?)?)?)?"));
        QCOMPARE(bwcompletermodel::unitAlternation(QStringLiteral("MB/s"), QStringLiteral("Kbit/s")), QStringLiteral("ERROR"));
    }

    void showsStoredRatesAndFollowsTheUnit()
    {
        QWidget page;
        auto *layout = new QVBoxLayout(&page);
        // The layout hands both widgets to the page, which deletes them; the reference only suits
        // the helpers.
        auto *owned = new BandwidthLineEdit;
        BandwidthLineEdit &editor = *owned;
        auto *elsewhere = new QLineEdit;
        layout->addWidget(owned);
        layout->addWidget(elsewhere);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Focus moves between widgets only in an active window, and the last part of this test
        // depends on that.
        QApplication::setActiveWindow(&page);
        // Watches the model during the steps below and reports any breach of the item model rules
        // as a test failure.
        QAbstractItemModelTester tester(editor.completerModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        editor.setRate(0);
        QCOMPARE(link(editor)->text(), QStringLiteral("Unlimited"));
        editor.setRate(-1);
        QCOMPARE(link(editor)->text(), QStringLiteral("Unlimited"));
        editor.setRate(13054771);
        QCOMPARE(link(editor)->text(), format_rate_per_second(13054771, false));

        // The completions offer both units for the typed number.
        QTest::mouseClick(link(editor), Qt::LeftButton);
        QTest::keyClicks(field(editor), QStringLiteral("2"));
        QCOMPARE(editor.completerModel()->rowCount(), 2);
        QCOMPARE(editor.completerModel()->index(0).data().toString(), QStringLiteral("2 MB/s"));
        QCOMPARE(editor.completerModel()->index(1).data().toString(), QStringLiteral("2 KB/s"));

        // Switching the unit while the field holds text rewrites it.
        field(editor)->clear();
        QTest::keyClicks(field(editor), QStringLiteral("2 MB/s"));
        QCOMPARE(editor.completerModel()->bytes(), qint64(2097152));
        // 2,097,152 bytes are 16,777,216 bits, which is 16 Mbit/s. The rate stays the same and
        // only its text changes, so switching back gives "2 MB/s" again.
        YWSettings::instance()->setUseKiloBits(true);
        QCOMPARE(field(editor)->text(), QStringLiteral("16 Mbit/s"));
        QCOMPARE(editor.completerModel()->index(0).data().toString(), QStringLiteral("16 Mbit/s"));
        YWSettings::instance()->setUseKiloBits(false);
        QCOMPARE(field(editor)->text(), QStringLiteral("2 MB/s"));

        // Leaving the field drops what was typed.
        QSignalSpy set(&editor, &BandwidthLineEdit::setBytes);
        // The completion list is hidden first, so that no popup is open when the focus moves.
        field(editor)->completer()->popup()->hide();
        elsewhere->setFocus(Qt::MouseFocusReason);
        QVERIFY(!editor.isEditing());
        // Only Return commits. The link goes back to the rate given to setRate, not to the 2 MB/s
        // left in the field.
        QCOMPARE(set.count(), 0);
        QCOMPARE(link(editor)->text(), format_rate_per_second(13054771, false));
    }
};

QTEST_MAIN(tst_BandwidthLineEdit)
#include "tst_bandwidthlineedit.moc"
