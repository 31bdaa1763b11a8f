/*
 * Checks several small widgets by sending them made-up input: a folder list that accepts drops, a
 * clickable footer area, a button and a container that react to Ctrl while hovered, and a combo
 * box and slider that ignore the wheel. Helper functions build the drag, enter, leave and wheel
 * events and deliver them directly, so the results do not depend on the real pointer. One
 * application state object is shared by the whole run, and the folder list reads its write lock
 * from there.
 */
#include "applicationstate.h"
#include "mouseoverwidget.h"
#include "nowheel.h"
#include "onhover.h"
#include "ylabelbutton.h"
#include "ywfolderview.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Drops `urls` onto the folder list the way a file manager does.
bool drop(ywFolderView &view, const QList<QUrl> &urls)
{
    // Both events keep only a pointer to the data, so it has to outlive them.
    QMimeData data;
    data.setUrls(urls);
    const QPoint at(10, 10);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // A scroll area receives drag and drop through its viewport, so the events go there and not to
    // the view.
    QApplication::sendEvent(view.viewport(), &enter);
    // As in a real drag, nothing is dropped where the enter was refused. The result tells whether
    // the drag was accepted, not whether a path was reported.
    if (!enter.isAccepted())
        return false;
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &dropped);
    return true;
}

void sendEnter(QWidget *w)
{
    QEvent e(QEvent::Enter);
    QApplication::sendEvent(w, &e);
}

void sendLeave(QWidget *w)
{
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

// A wheel turn over the widget; whether the widget took it.
bool wheel(QWidget *w)
{
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    // An angle delta of -120 is one notch of a common mouse wheel, turned towards the user.
    QWheelEvent e(at, w->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
    // Read after delivery: an ignored wheel event is passed on to the parents, so this also covers
    // them.
    return e.isAccepted();
}

} // namespace

class tst_SmallWidgets : public QObject
{
    Q_OBJECT

    std::unique_ptr<Yelvo::ApplicationState> state;

private slots:
    void initTestCase()
    {
        state = std::make_unique<Yelvo::ApplicationState>();
    }

    void cleanupTestCase()
    {
        // Released after the last test, while the application object still exists.
        state.reset();
    }

    void folderViewTakesDroppedFolders()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("data")));
        QFile file(dir.filePath(QStringLiteral("notes.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        ywFolderView view;
        view.resize(200, 200);
        QSignalSpy dropped(&view, &ywFolderView::pathDropped);
        QSignalSpy locked(&view, &ywFolderView::write_locked);
        // Four addresses, two results: the file and the missing folder are skipped without a
        // signal. The trailing slash of "/data/" is removed, but the root must stay "/" and not
        // become empty.
        QVERIFY(drop(view, {QUrl::fromLocalFile(QStringLiteral("/")), QUrl::fromLocalFile(dir.path() + "/data/"),
                            QUrl::fromLocalFile(file.fileName()), QUrl::fromLocalFile(dir.path() + "/missing")}));
        QCOMPARE(dropped.count(), 2);
        QCOMPARE(dropped.at(0).first().toString(), QStringLiteral("/"));
        QCOMPARE(dropped.at(1).first().toString(), dir.path() + "/data");
        QCOMPARE(locked.count(), 0);

        // Text without addresses is not taken at all.
        QMimeData text;
        text.setText(dir.path());
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &enter);
        QVERIFY(!enter.isAccepted());

        // While the account is write-locked only the lock is reported.
        Yelvo::AccountInfo info;
        info.writeLocked = true;
        QVERIFY(Yelvo::ApplicationState::publishAccountInfo(info));
        dropped.clear();
        // The drag is still accepted while locked, so drop() returns true; the refusal shows only
        // in the signals.
        QVERIFY(drop(view, {QUrl::fromLocalFile(dir.path() + "/data")}));
        QCOMPARE(dropped.count(), 0);
        QCOMPARE(locked.count(), 1);
        // The state is shared with the other tests, so the lock is taken back by publishing
        // default account info.
        QVERIFY(Yelvo::ApplicationState::publishAccountInfo(Yelvo::AccountInfo()));

        // A double click is the view's own, without editing or activation.
        QSignalSpy manual(&view, &ywFolderView::doubleClickedManually);
        // Watches the signal of the base class, which must stay silent when the view handles the
        // double click itself.
        QSignalSpy activated(&view, &QAbstractItemView::activated);
        QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(manual.count(), 1);
        QCOMPARE(activated.count(), 0);
    }

    void footerAreaReportsClicks()
    {
        mouseoverWidget footer;
        footer.resize(100, 30);
        QSignalSpy clicked(&footer, &mouseoverWidget::mouseClicked);
        // The footer is never shown; events sent directly reach a hidden widget as well.
        sendEnter(&footer);
        QCOMPARE(footer.cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(&footer, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
        sendLeave(&footer);
        QCOMPARE(footer.cursor().shape(), Qt::ArrowCursor);
    }

    void ctrlTurnsTheLogButtonIntoTheCrashReporter()
    {
        QWidget window;
        auto *button = new OnHoverButton(&window);
        button->resize(200, 30);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy ctrl(button, &OnHoverButton::ctrl_clicked);
        QSignalSpy clicked(button, &QPushButton::clicked);
        QCOMPARE(button->text(), QStringLiteral("Open logfile location"));

        // Ctrl away from the button changes nothing.
        QTest::keyPress(button, Qt::Key_Control);
        // The button is not hovered yet, so the key press and release leave no trace and the click
        // below counts as a plain one.
        QTest::keyRelease(button, Qt::Key_Control);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(ctrl.count(), 0);
        QCOMPARE(clicked.count(), 1);

        sendEnter(button);
        // Entering has to give the button the keyboard focus, otherwise it would not receive Ctrl
        // from a real keyboard.
        QVERIFY(button->hasFocus());
        QTest::keyPress(button, Qt::Key_Control);
        QCOMPARE(button->text(), QStringLiteral("Show crash reporter"));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(ctrl.count(), 1);
        QCOMPARE(ctrl.first().first().toBool(), false);
        // A Ctrl click emits ctrl_clicked in addition to clicked, not instead of it: one plain
        // click and this one make 2.
        QCOMPARE(clicked.count(), 2);
        // The click itself restores the caption, although no release of Ctrl was sent.
        QCOMPARE(button->text(), QStringLiteral("Open logfile location"));

        // Leaving while Ctrl is held forgets it.
        QTest::keyPress(button, Qt::Key_Control);
        QCOMPARE(button->text(), QStringLiteral("Show crash reporter"));
        sendLeave(button);
        QCOMPARE(button->text(), QStringLiteral("Open logfile location"));
        // No release was sent here either, so a remembered Ctrl would raise the ctrl count to 2.
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(ctrl.count(), 1);
    }

    void containerReportsKeysOverItsChildren()
    {
        OnHoverWidget container;
        auto *layout = new QVBoxLayout(&container);
        auto *first = new QLineEdit;
        layout->addWidget(first);
        container.show();
        QVERIFY(QTest::qWaitForWindowExposed(&container));
        // A child added later, and a grandchild, are watched too.
        auto *second = new QWidget(&container);
        auto *inner = new QPushButton(second);
        inner->setFocusPolicy(Qt::StrongFocus);
        layout->addWidget(second);
        QSignalSpy toggled(&container, &OnHoverWidget::key_toggle);

        // Keys are reported only while the pointer is over the container, and no enter has been
        // sent so far.
        QTest::keyPress(first, Qt::Key_Control);
        QCOMPARE(toggled.count(), 0);

        // The enter goes to the child, yet the container counts as hovered.
        sendEnter(first);
        QVERIFY(container.isHovered());
        QTest::keyPress(first, Qt::Key_Control);
        QTest::keyRelease(first, Qt::Key_Control);
        // The press and the release each emit the signal; its second argument is true for the
        // press and false for the release.
        QCOMPARE(toggled.count(), 2);
        QCOMPARE(toggled.at(0).at(0).value<Qt::Key>(), Qt::Key_Control);
        QCOMPARE(toggled.at(0).at(1).toBool(), true);
        QCOMPARE(toggled.at(1).at(1).toBool(), false);

        sendLeave(first);
        QTest::keyPress(first, Qt::Key_Control);
        QCOMPARE(toggled.count(), 2);

        // A plain push button does not take the focus on enter, so the focus checked below is
        // given by the container.
        sendEnter(inner);
        QVERIFY(inner->hasFocus());
        QTest::keyPress(inner, Qt::Key_Control);
        QCOMPARE(toggled.count(), 3);

        // A removed child is no longer watched.
        sendLeave(inner);
        // Deletes the inner button along with its parent. The container must keep working for the
        // child that remains.
        delete second;
        sendEnter(first);
        QTest::keyRelease(first, Qt::Key_Control);
        // Three signals came before; the release over the first child adds just one.
        QCOMPARE(toggled.count(), 4);
    }

    // The wheel over a combo box or slider is left to the page around it
    // (unaccepted events go to the parent, the scroll area).
    void wheelIsLeftToThePage()
    {
        // A plain QWidget ignores wheel events, so an event that the child leaves alone is still
        // unaccepted when it comes back.
        QWidget page;
        auto *layout = new QVBoxLayout(&page);
        auto *combo = new yComboBox;
        combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        // Starting in the middle leaves room in both directions, so a turn that took effect would
        // show. The slider starts at 50 for the same reason.
        combo->setCurrentIndex(1);
        auto *slider = new ySlider(Qt::Horizontal);
        slider->setRange(0, 100);
        slider->setValue(50);
        layout->addWidget(combo);
        layout->addWidget(slider);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        QVERIFY(!wheel(combo));
        QCOMPARE(combo->currentIndex(), 1);
        QVERIFY(!wheel(slider));
        QCOMPARE(slider->value(), 50);
    }
};

QTEST_MAIN(tst_SmallWidgets)
#include "tst_smallwidgets.moc"
