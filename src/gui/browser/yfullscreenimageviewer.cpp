/*
 * Shows one picture in a window of its own and steps through its neighbours. loadImage puts up the
 * best cached size and, unless that is the original, asks the shared loader for it;
 * originalImageLoaded or loadFailed brings the answer. The loader's signals also report other
 * pictures, so both handlers compare them with m_item first. step changes m_index and m_item
 * together and queues loadImage again. A row of growing dots stands in while there is nothing to
 * show.
 */
#include "yfullscreenimageviewer.h"

#include "imageloader.h"
#include "imagewalk.h"
#include "logging.h"
#include "treeitem.h"
#include "treemodel.h"
#include "ui_yfullscreenimageviewer.h"

#include <QAction>
#include <QMenu>
#include <QMetaObject>
#include <QTimer>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FULLSCREENVIEWER");
    return l;
}

} // namespace

YFullScreenImageViewer::YFullScreenImageViewer(const QModelIndex &index, treeModel *model, treeItem *item,
                                               QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui::YFullScreenImageViewer),
      m_model(model),
      m_item(item),
      m_index(index.siblingAtColumn(0)),
      m_loader(ImageLoader::global())
{
    ui->setupUi(this);
    auto makeAction = [this](const QString &text, const QKeySequence &keys, void (YFullScreenImageViewer::*slot)()) {
        auto *action = new QAction(text, this);
        action->setShortcut(keys);
        connect(action, &QAction::triggered, this, slot);
        // Adding the action to the window makes its shortcut work without the menu being open.
        addAction(action);
        return action;
    };
    QAction *exit = makeAction(tr("Exit fullscreen"), QKeySequence(Qt::Key_Escape), &YFullScreenImageViewer::escapePressed);
    QAction *next = makeAction(tr("Next image"), QKeySequence(Qt::Key_Right), &YFullScreenImageViewer::nextImageClicked);
    QAction *previous =
        makeAction(tr("Previous image"), QKeySequence(Qt::Key_Left), &YFullScreenImageViewer::prevImageClicked);
    // A second key for leaving; it is not put into the menu.
    makeAction(QString(), QKeySequence(Qt::CTRL | Qt::Key_Return), &YFullScreenImageViewer::escapePressed);
    auto *separator = new QAction(this);
    separator->setSeparator(true);
    m_menuActions = {next, previous, separator, exit};

    connect(ui->iconLabel, &YDoubleClickLabel::doubleClicked, this, &YFullScreenImageViewer::escapePressed);
    connect(ui->iconLabel, &QWidget::customContextMenuRequested, this, &YFullScreenImageViewer::contextMenuRequested);
    // One connection for the viewer's life; answers are looked at for the image shown now.
    if (m_loader) {
        connect(m_loader, &ImageLoader::originalLoaded, this, &YFullScreenImageViewer::originalImageLoaded,
                Qt::UniqueConnection);
        connect(m_loader, &ImageLoader::errorLoadingImage, this, &YFullScreenImageViewer::loadFailed,
                Qt::UniqueConnection);
    }
    setFocusPolicy(Qt::StrongFocus);
}

YFullScreenImageViewer::~YFullScreenImageViewer()
{
    delete ui;
}

void YFullScreenImageViewer::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Queued, so loading begins after the show event has been handled.
    QMetaObject::invokeMethod(this, "loadImage", Qt::QueuedConnection);
    // Past the window manager nothing gives the window the keyboard: it
    // takes it, so that Escape closes it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            raise();
            activateWindow();
            setFocus(Qt::ActiveWindowFocusReason);
        },
        Qt::QueuedConnection);
}

// Needs m_item and m_loader to be set. m_shownClass remembers the size on screen, which loadFailed
// uses to decide whether a message is needed.
void YFullScreenImageViewer::showPicture(int sizeClass)
{
    ui->iconLabel->setPixmap(m_loader->pixmap(m_item->md5(), sizeClass, size()));
    m_shownClass = sizeClass;
}

void YFullScreenImageViewer::loadImage()
{
    if (!m_item || !m_loader)
        return;
    if (m_loader->isCached(m_item->md5(), OriginalClass)) {
        // Has to come before showPicture: stop_animation sets a text, and a QLabel drops its
        // pixmap when it gets one.
        stop_animation();
        showPicture(OriginalClass);
        return;
    }
    if (m_loader->isCached(m_item->md5(), LargeClass)) {
        stop_animation();
        showPicture(LargeClass);
    } else {
        // Clears the previous picture, so it is not taken for the new one; class 0 means that
        // nothing is shown.
        ui->iconLabel->setPixmap(QPixmap());
        m_shownClass = 0;
        start_animation();
    }
    QMetaObject::invokeMethod(this, "loadOriginalImage", Qt::QueuedConnection);
}

// Uses m_item as it is when the queued call runs, so after a quick step it asks for the newer
// picture.
void YFullScreenImageViewer::loadOriginalImage()
{
    if (!m_item || !m_loader)
        return;
    m_loader->load(imagewalk::imageKey(m_item), m_item->md5(), OriginalClass);
}

// Also called for pictures that fetchAhead requested; those fail the MD5 test and just stay in the
// cache.
void YFullScreenImageViewer::originalImageLoaded(QString md5)
{
    // The loader names an original by its MD5.
    if (!m_item || !m_loader || md5 != m_item->md5() || !m_loader->isCached(md5, OriginalClass))
        return;
    stop_animation();
    showPicture(OriginalClass);
    if (!m_model)
        return;
    // Neighbours are fetched only once the current picture is there, so they do not compete with
    // it.
    fetchAhead(imagewalk::neighbour(m_model, m_index, true));
    fetchAhead(imagewalk::neighbour(m_model, m_index, false));
}

void YFullScreenImageViewer::fetchAhead(const QModelIndex &index)
{
    treeItem *item = m_model ? m_model->getItem(index) : nullptr;
    // The walk gives back the same index when there is no other picture to go to.
    if (!item || index == QModelIndex(m_index))
        return;
    const QString key = imagewalk::imageKey(item);
    if (!m_loader->isCached(item->md5(), LargeClass))
        m_loader->load(key, item->md5(), LargeClass);
    if (!m_loader->isCached(item->md5(), OriginalClass))
        m_loader->load(key, item->md5(), OriginalClass);
}

// Writes a message only if the screen is empty and no large picture is cached. A failure after the
// large one was shown changes nothing on screen.
void YFullScreenImageViewer::loadFailed(QString uri, QString md5, QString errorString)
{
    if (!m_item || uri != imagewalk::imageKey(m_item) || md5 != m_item->md5() || m_shownClass == OriginalClass)
        return;
    // What is shown stays; the dots stop, as nothing more is coming.
    YLOG_DEBUG(logger(), "No picture of %1: %2", Log::escaped(uri), Log::escaped(errorString));
    if (m_shownClass == 0 && !m_loader->isCached(md5, LargeClass)) {
        // Before the message, as stopping the dots would overwrite it with a blank.
        stop_animation();
        ui->iconLabel->setText(tr("The picture could not be loaded"));
    }
}

// At the end of the walk nothing changes and the current picture stays.
void YFullScreenImageViewer::step(bool forward)
{
    if (!m_model)
        return;
    const QModelIndex next = imagewalk::neighbour(m_model, m_index, forward);
    treeItem *item = m_model->getItem(next);
    if (!item || next == QModelIndex(m_index))
        return;
    m_index = next;
    m_item = item;
    if (item->isSearchResult())
        next.data(Qt::DecorationRole); // lets the search fetch its next page near the end
    // Several quick steps queue several calls, and each works on the item current when it runs.
    QMetaObject::invokeMethod(this, "loadImage", Qt::QueuedConnection);
}

void YFullScreenImageViewer::nextImageClicked()
{
    step(true);
}

void YFullScreenImageViewer::prevImageClicked()
{
    step(false);
}

// A timer that is still there is used again; just the text starts over.
void YFullScreenImageViewer::start_animation()
{
    if (!m_animation) {
        m_animation = new QTimer(this);
        m_animation->setInterval(200);
        connect(m_animation, &QTimer::timeout, this, &YFullScreenImageViewer::animate);
    }
    ui->iconLabel->setText(QStringLiteral(" "));
    // The length of the blank start text, from which animate counts the dots.
    m_animationBase = ui->iconLabel->text().size();
    m_animation->start();
}

// Reads its position from the label's text: " " is step 0 and becomes " .", " ..." is step 3 and
// becomes " ....", and after five dots it returns to the blank. At 200 ms a step, a round takes
// 1.2 seconds.
void YFullScreenImageViewer::animate()
{
    static const char *const dots[] = {" .", " ..", " ...", " ....", " .....", " "};
    const int step = ui->iconLabel->text().size() - m_animationBase;
    ui->iconLabel->setText(QString::fromLatin1(dots[qBound(0, step, 5)]));
}

// Does nothing when no dots are running, so a picture on screen is not wiped by the blank text.
void YFullScreenImageViewer::stop_animation()
{
    if (!m_animation)
        return;
    m_animation->stop();
    m_animation->deleteLater();
    m_animation = nullptr;
    ui->iconLabel->setText(QStringLiteral(" "));
}

// Escape, Ctrl+Return, the menu and a double click all end here; the flag lets the first one
// through. deleteLater keeps the window alive while closedByUser is handled.
void YFullScreenImageViewer::escapePressed()
{
    if (m_closing)
        return;
    m_closing = true;
    close();
    emit closedByUser();
    deleteLater();
}

// The menu deletes itself when closed, but the actions belong to the window and can be used for
// the next menu.
void YFullScreenImageViewer::contextMenuRequested(QPoint pos)
{
    if (m_menu)
        m_menu->close();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addActions(m_menuActions);
    m_menu = menu;
    // The label reports where in itself it was asked; the menu goes there on the screen.
    menu->popup(ui->iconLabel->mapToGlobal(pos));
}
