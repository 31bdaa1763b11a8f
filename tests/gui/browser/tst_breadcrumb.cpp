/*
 * Checks that a bread crumb element shows a folder name literally even when its own text is HTML,
 * and that a label reports a double click. nameStaysText_data() supplies rows to nameStaysText(),
 * which builds a crumb, switches its link on or off and compares the rendered text and the link
 * targets. The other tests build their own widgets, so the tests share no state and need no order.
 */
#include "ybreadcrumb.h"
#include "ydoubleclicklabel.h"

#include <QApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextDocument>
#include <QtTest>

// The bread crumb's elements and the double-click label.
class TestBreadCrumb : public QObject
{
    Q_OBJECT

private slots:
    void nameStaysText_data();
    void nameStaysText();
    void anyLinkEmitsOnce();
    void activeAndPlainStyles();
    void doubleClickLabel();
};

void TestBreadCrumb::nameStaysText_data()
{
    QTest::addColumn<bool>("first");
    QTest::addColumn<bool>("linked");
    QTest::addColumn<QString>("shown");
    // The name holds an ampersand, tags and a whole anchor: put into HTML unescaped, it would lose
    // characters or add a second link.
    const QString name = QStringLiteral("q1 & <b>q2</b> <a href=\"http://x\">y</a>");
    QTest::newRow("first, linked") << true << true << name + " ";
    QTest::newRow("later, linked") << false << true << "/" + name + " ";
    QTest::newRow("first, plain") << true << false << name + " ";
    // The slash stands directly before a linked name but has a space after it before a plain one.
    QTest::newRow("later, plain") << false << false << "/ " + name + " ";
}

void TestBreadCrumb::nameStaysText()
{
    QFETCH(bool, first);
    QFETCH(bool, linked);
    QFETCH(QString, shown);
    YBreadCrumb crumb(first, QStringLiteral("q1 & <b>q2</b> <a href=\"http://x\">y</a>"));
    crumb.setPath(linked);
    // What a person reads is the folder's name, character for character.
    QTextDocument doc;
    // Rendering resolves entities and tags, so the comparison sees the displayed characters and
    // not the markup.
    doc.setHtml(crumb.text());
    QCOMPARE(doc.toPlainText(), shown);
    // The only link is "#".
    QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    QStringList links;
    for (auto it = href.globalMatch(crumb.text()); it.hasNext();)
        links << it.next().captured(1);
    QCOMPARE(links, linked ? QStringList{"#"} : QStringList());
    QCOMPARE(crumb.isLinked(), linked);
}

void TestBreadCrumb::anyLinkEmitsOnce()
{
    YBreadCrumb crumb(false, QStringLiteral("Docs"));
    crumb.setPath(true);
    QSignalSpy clicked(&crumb, &YBreadCrumb::linkClicked);
    emit crumb.linkActivated(QStringLiteral("#"));
    // The target differs from "#", so the count of two shows that the crumb does not compare it.
    emit crumb.linkActivated(QStringLiteral("anything"));
    QCOMPARE(clicked.size(), 2);
}

void TestBreadCrumb::activeAndPlainStyles()
{
    YBreadCrumb first(true, QStringLiteral("alice"));
    QCOMPARE(first.styleSheet(), QStringLiteral("font-weight:bold;padding:0px;"));
    YBreadCrumb later(false, QStringLiteral("Docs"));
    QCOMPARE(later.styleSheet(), QStringLiteral("padding:0px;"));
    later.setActive(true);
    QCOMPARE(later.styleSheet(), QStringLiteral("font-weight:bold;padding:0px;"));
    later.setPlainPath(QStringLiteral("<i>x</i>"));
    QCOMPARE(later.textFormat(), Qt::PlainText);
    // With the format set to plain text, the tags stay as typed and need no escaping.
    QCOMPARE(later.text(), QStringLiteral("/ <i>x</i>"));
    QVERIFY(later.isActive());
    later.setSearchMode(true);
    QVERIFY(later.isSearchMode());
}

void TestBreadCrumb::doubleClickLabel()
{
    YDoubleClickLabel label;
    label.resize(40, 20);
    label.show();
    QSignalSpy clicked(&label, &YDoubleClickLabel::doubleClicked);
    QTest::mouseDClick(&label, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QCOMPARE(clicked.size(), 1);
}

QTEST_MAIN(TestBreadCrumb)
#include "tst_breadcrumb.moc"
