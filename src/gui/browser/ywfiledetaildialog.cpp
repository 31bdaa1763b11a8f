/*
 * Shows one stored file with its preview and its revisions, and steps through the neighbouring
 * images in place. loadRevisionImages is the centre: the constructor and moveTo both call it to
 * switch m_item and m_index, and it then either shows the cached preview or asks the shared loader
 * for it, and either shows the revisions or asks the host for them. Answers come back through
 * gotWMImage, errorLoadingImage and modelRefreshed, each of which first checks that it concerns
 * the file shown now. Actions that leave the window call finish before they emit their request.
 */
#include "ywfiledetaildialog.h"

#include "imageloader.h"
#include "imagewalk.h"
#include "logging.h"
#include "treeitem.h"
#include "treemodel.h"
#include "ui_ywfiledetaildialog.h"
#include "yfullscreenimageviewer.h"
#include "ywfiledetailitemdelegate.h"
#include "ywmimetypes.h"
#include "ywmodelfilterproxy.h"

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("FILEDETAILDIALOG");
    return l;
}

// The dots that tell a picture is on its way, one step further.
QString nextDots(const QString &text, int base)
{
    // The length beyond the base tells the step: with base 1, " " has 0 extra and becomes " .",
    // and " ....." has 5 and falls back to " ". The results all begin with one space, so the base
    // has to be 1 for the count to fit.
    switch (text.size() - base) {
    case 0: return QStringLiteral(" .");
    case 1: return QStringLiteral(" ..");
    case 2: return QStringLiteral(" ...");
    case 3: return QStringLiteral(" ....");
    case 4: return QStringLiteral(" .....");
    default: return QStringLiteral(" ");
    }
}

const char *const kTableStyle =
    "QPushButton { background: transparent; border: none; color: #0092b2; text-decoration: underline; }"
    "QPushButton:hover { color: #DB165E; }";

} // namespace

const QSize ywFileDetailDialog::PreviewSize(560, 315);
const QSize ywFileDetailDialog::ImagePanel(600, 610);
const QSize ywFileDetailDialog::PlainPanel(600, 300);

ywFileDetailDialog::ywFileDetailDialog(treeModel *model, const QModelIndex &index, treeItem *item, QSize hostSize,
                                       QWidget *parent)
    : QWidget(parent),
      ui(new Ui::ywFileDetailDialog),
      m_model(model),
      m_item(item),
      m_index(index.siblingAtColumn(0)),
      m_loader(ImageLoader::global())
{
    ui->setupUi(this);
    ui->loadingLabel->hide();
    ui->tableView->setStyleSheet(QString::fromLatin1(kTableStyle));

    // Made without a parent, so the destructor has to dispose of it.
    m_proxy = new ywModelFilterProxy(ywModelFilterProxy::RevisionList);
    m_proxy->setSourceModel(model);
    ui->tableView->setModel(m_proxy);
    m_delegate = new ywFileDetailItemDelegate(m_proxy, this);
    ui->tableView->setItemDelegate(m_delegate);
    connect(m_delegate, &ywFileDetailItemDelegate::buttonClicked, this, &ywFileDetailDialog::downloadClicked);
    connect(m_delegate, &ywFileDetailItemDelegate::shareClicked, this, &ywFileDetailDialog::shareClicked);

    m_isImage = imagewalk::isImageItem(item);
    // A host lower than the panel (the main window may be 400 pixels high)
    // gets a smaller preview, so that the revisions and Close stay in sight.
    QSize panel = m_isImage ? ImagePanel : PlainPanel;
    const int room = hostSize.height() - 2 * HostMargin;
    if (room < panel.height()) {
        int cut = panel.height() - room;
        if (m_isImage) {
            // The preview gives up height only down to its minimum. The panel then shrinks by that
            // same amount, so the space for the revisions keeps its size.
            const int previewCut = qMin(cut, PreviewSize.height() - MinPreviewHeight);
            // Width follows height to keep the proportions: a cut of 63 leaves a height of 252 and
            // a width of 560 * 252 / 315 = 448. It multiplies before dividing, as integer division
            // first would lose the fraction.
            m_previewSize = QSize(PreviewSize.width() * (PreviewSize.height() - previewCut) / PreviewSize.height(),
                                  PreviewSize.height() - previewCut);
            ui->iconLabel->setFixedSize(m_previewSize + QSize(0, 1));
            cut = previewCut;
        }
        panel.setHeight(panel.height() - cut);
    }
    ui->FrameWidget->setFixedSize(panel);
    const int across = qMax(0, (hostSize.width() - panel.width()) / 2);
    const int down = qMax(0, (hostSize.height() - panel.height()) / 2);
    ui->failframeLayout->setContentsMargins(across, down, across, down);
    resize(hostSize);
    if (!m_isImage) {
        ui->iconLabel->hide();
        ui->horizontalWidget->hide();
    }

    // One connection for the window's life; each answer is looked at for
    // the image shown now.
    if (m_loader) {
        // The loader is shared with other windows, so answers for their images arrive here as well
        // and the slots must filter them.
        connect(m_loader, &ImageLoader::gotImage, this, &ywFileDetailDialog::gotWMImage, Qt::UniqueConnection);
        connect(m_loader, &ImageLoader::errorLoadingImage, this, &ywFileDetailDialog::errorLoadingImage,
                Qt::UniqueConnection);
    }

    if (!item || !item->revisionsLoaded()) {
        ui->tableView->hide();
        ui->loadingRevisionLabel->show();
    }
    // Needs the preview size and the loader connections from above: a cached picture is drawn at
    // once in that size, and an answer to a new request must find its slot connected.
    loadRevisionImages(m_index);

    QHeaderView *header = ui->tableView->horizontalHeader();
    // The date in the short format of any locale fits.
    const int widths[] = {125, 75, 165, 190};
    // The four columns take 555 pixels together, within the panel's 600.
    for (int column = 0; column < 4; ++column)
        header->resizeSection(column, widths[column]);

    auto makeAction = [this](const QString &text, const QKeySequence &keys, void (ywFileDetailDialog::*slot)()) {
        auto *action = new QAction(text, this);
        action->setShortcut(keys);
        connect(action, &QAction::triggered, this, slot);
        // Adding the action to the window is what makes its shortcut work without the menu being
        // open.
        this->addAction(action);
        return action;
    };
    auto separator = [this] {
        auto *action = new QAction(this);
        action->setSeparator(true);
        return action;
    };
    QAction *close = makeAction(tr("Close"), QKeySequence(Qt::Key_Escape), &ywFileDetailDialog::on_pushButton_clicked);
    if (m_isImage) {
        // On opening there is no earlier picture to leave standing, so the dots run in the
        // picture's own place. This also stops the animation that loadRevisionImages has just
        // started in the loading label.
        if (!m_loader || !m_loader->isCached(item->md5(), PreviewClass))
            start_initial_animation();
        QAction *fullScreen = makeAction(tr("Toggle Full Screen"), QKeySequence(Qt::CTRL | Qt::Key_Return),
                                        &ywFileDetailDialog::doubleClickedImage);
        QAction *next = makeAction(tr("Next image"), QKeySequence(Qt::Key_Right), &ywFileDetailDialog::on_nextButton_clicked);
        QAction *previous =
            makeAction(tr("Previous image"), QKeySequence(Qt::Key_Left), &ywFileDetailDialog::on_prevButton_clicked);
        m_menuActions = {next, previous, separator(), fullScreen, separator(), close};
        connect(ui->iconLabel, &YLabelButton::doubleClicked, this, &ywFileDetailDialog::doubleClickedImage);
        connect(ui->iconLabel, &QWidget::customContextMenuRequested, this, &ywFileDetailDialog::contextMenuRequested);
        ui->iconLabel->installEventFilter(this);
    }
    setTexts();
}

// The timers stop first because their slots write into labels that belong to ui. The view lets go
// of the proxy before the proxy is given up for deletion.
ywFileDetailDialog::~ywFileDetailDialog()
{
    stop_animation();
    stop_initial_animation();
    ui->tableView->setModel(nullptr);
    m_proxy->deleteLater();
    delete ui;
}

void ywFileDetailDialog::setTexts()
{
    ui->versionHistoryLabel->setText(tr("Version History"));
    ui->fiveLatestLabel->setText(tr("We keep the 5 latest versions of your file."));
    ui->pushButton->setText(tr("Close"));
    ui->prevButton->setText(tr("Previous image"));
    ui->nextButton->setText(tr("Next image"));
    ui->loadingRevisionLabel->setText(tr("Loading versions..."));
}

void ywFileDetailDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        setTexts();
    QWidget::changeEvent(event);
}

bool ywFileDetailDialog::isAnimating() const
{
    return m_animation || m_initialAnimation;
}

// Cuts off the file name and then the first part of the path: "me/Photos/a.jpg" gives "/Photos",
// and "me/a.jpg" gives an empty text. A folder under "/Yelvo/Archive", in any case, loses its
// first six characters and starts with "/Archive".
QString ywFileDetailDialog::folderText(const QString &serverPath)
{
    QString folder = serverPath.left(qMax(0, serverPath.lastIndexOf(QLatin1Char('/'))));
    const int user = folder.indexOf(QLatin1Char('/'));
    folder = user < 0 ? QString() : folder.mid(user);
    if (folder.startsWith(QLatin1String("/Yelvo/Archive"), Qt::CaseInsensitive))
        folder = folder.mid(6);
    return folder;
}

void ywFileDetailDialog::loadRevisionImages(const QModelIndex &given)
{
    // A copy: the caller may hand in m_index itself, which changes below.
    const QModelIndex index = given;
    treeItem *item = m_model ? m_model->getItem(index) : nullptr;
    if (!item)
        return;
    m_item = item;
    // Column 0 stands for the whole row, whichever cell the caller came from; the revisions are
    // looked up below it.
    m_index = index.siblingAtColumn(0);
    ui->filenameLabel->setText(index.siblingAtColumn(0).data().toString());
    ui->filepathValue->setText(folderText(imagewalk::imageKey(item)));
    // An earlier request may still be running. Clearing the flag makes its failure count for
    // nothing unless this file has to wait as well.
    m_waiting = false;

    if (imagewalk::isImageItem(item)) {
        if (m_loader && m_loader->isCached(item->md5(), PreviewClass)) {
            // No dots left from an image shown before that was still on its way.
            stop_animation();
            stop_initial_animation();
            showPreview();
        } else if (m_loader) {
            // Set before the request goes out, so a failure reported from within load would count
            // too.
            m_waiting = true;
            start_animation();
            m_loader->load(imagewalk::imageKey(item), item->md5(), PreviewClass);
        }
    } else {
        stop_animation();
        stop_initial_animation();
        showFileTypeIcon();
    }

    // Revisions already in the model are shown directly; otherwise the table stays hidden until
    // modelRefreshed is called for this file.
    if (item->revisionsLoaded()) {
        modelRefreshed(m_index);
    } else {
        ui->tableView->hide();
        ui->loadingRevisionLabel->show();
        const QString key = imagewalk::imageKey(item);
        // A persistent copy, because by the time the queued call runs the rows may have moved and
        // m_index may point to another file.
        const QPersistentModelIndex at = m_index;
        // Queued because the constructor comes through here too, before its caller can have
        // connected loadRevisions. With this as context, the call is dropped if the window is
        // destroyed first.
        QMetaObject::invokeMethod(
            this, [this, key, at] { emit loadRevisions(key, QModelIndex(at)); }, Qt::QueuedConnection);
    }
}

void ywFileDetailDialog::showPreview()
{
    if (!m_item || !m_loader)
        return;
    ui->iconLabel->setPixmap(m_loader->pixmap(m_item->md5(), PreviewClass, m_previewSize));
}

void ywFileDetailDialog::showFileTypeIcon()
{
    const QString mime = m_item ? m_item->mime() : QString();
    ui->iconLabel->setPixmap(QPixmap(ywMimeTypes::iconForMime(mime, 128)));
}

void ywFileDetailDialog::modelRefreshed(QModelIndex index)
{
    if (!m_model || !m_item || m_model->getItem(index) != m_item.data())
        return; // the revisions of another file
    // The table works on the proxy, so the source index has to be mapped before it can serve as
    // root.
    const QModelIndex root = m_proxy->mapFromSource(index.siblingAtColumn(0));
    ui->tableView->setRootIndex(root);
    ui->loadingRevisionLabel->hide();
    ui->tableView->show();
    // Persistent editors keep the buttons in sight without a cell being edited. They belong to
    // single rows, so they are opened for the rows present after each refresh.
    for (int row = 0; row < m_proxy->rowCount(root); ++row)
        ui->tableView->openPersistentEditor(m_proxy->index(row, ywFileDetailItemDelegate::ButtonColumn, root));
}

void ywFileDetailDialog::gotWMImage(QString uri, QString md5)
{
    // Path and checksum must both fit the file shown. The signal does not tell the size class, so
    // the cache is asked whether the preview itself has arrived.
    if (!m_item || !m_loader || uri != imagewalk::imageKey(m_item) || md5 != m_item->md5()
        || !m_loader->isCached(md5, PreviewClass))
        return;
    m_waiting = false;
    stop_animation();
    stop_initial_animation();
    ui->loadingLabel->hide();
    showPreview();
    // The neighbours are fetched only once the current picture is on show, and after this slot has
    // returned, so they do not hold it up.
    QMetaObject::invokeMethod(this, "isNextLoaded", Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, "isPreviousLoaded", Qt::QueuedConnection);
}

void ywFileDetailDialog::errorLoadingImage(QString uri, QString md5, QString errorString)
{
    // Only failures of the preview this window waits for; the loader also
    // reports those of other windows and of the neighbours fetched ahead.
    if (!m_waiting || !m_item || !m_loader || uri != imagewalk::imageKey(m_item) || md5 != m_item->md5())
        return;
    // Counts failures for the image shown; moveTo sets it back to 0. With a limit of 3, the first
    // two failures would load again and the third would give up and show the file type icon.
    ++m_retries;
    if (m_retries < MaxLoadErrors) {
        YLOG_ERROR(logger(), "Could not load %1 - %2 ... Retrying", Log::escaped(uri), Log::escaped(errorString));
        m_loader->load(uri, md5, PreviewClass);
        return;
    }
    YLOG_ERROR(logger(), "Could not load %1 - %2 ... Giving up", Log::escaped(uri), Log::escaped(errorString));
    m_waiting = false;
    stop_animation();
    stop_initial_animation();
    showFileTypeIcon();
}

void ywFileDetailDialog::downloadClicked(int row)
{
    if (!m_model || !m_index.isValid())
        return;
    // The revisions are child rows of the file in the source model, so the row is looked up below
    // m_index. One that no longer exists ends the click without effect.
    const QModelIndex revision = m_model->index(row, 0, m_index);
    if (!revision.isValid())
        return;
    // Closed first, as for sharing: the wizard locks the host for itself.
    finish();
    emit startDownloading(revision);
}

void ywFileDetailDialog::shareClicked(int)
{
    // Sharing is of the whole file, whichever revision row was pressed.
    if (!m_index.isValid() || !m_item)
        return;
    // Copied before finish, whose signal runs the host's code, so that the request below names the
    // file the click was on.
    const QModelIndex index = m_index;
    treeItem *item = m_item;
    // Closed first: the host unlocks for this window, then locks again for
    // the share window it opens.
    finish();
    if (item->isShared())
        emit stopSharing(index, item);
    else
        emit startSharing(index, item);
}

// The single way out, for Close, Escape, download and share alike. The flag lets closedByUser go
// out only once, and deleteLater keeps the object alive so that callers can still emit afterwards.
void ywFileDetailDialog::finish()
{
    if (m_closing)
        return;
    m_closing = true;
    hide();
    emit closedByUser();
    deleteLater();
}

void ywFileDetailDialog::on_pushButton_clicked()
{
    finish();
}

void ywFileDetailDialog::moveTo(const QModelIndex &index)
{
    // Reset even if there is nowhere to go, so a new key press also grants new attempts.
    m_retries = 0;
    // At the end of the row the neighbour may be invalid or the image itself; in both cases the
    // window stays as it is. The callers have already checked m_model.
    if (!index.isValid() || index == QModelIndex(m_index))
        return;
    treeItem *item = m_model->getItem(index);
    if (item && item->isSearchResult())
        index.data(Qt::DecorationRole); // lets the search fetch its next page near the end
    loadRevisionImages(index);
}

void ywFileDetailDialog::on_nextButton_clicked()
{
    if (!m_model)
        return;
    moveTo(imagewalk::neighbour(m_model, m_index, true));
    // Runs after the move, so it looks one image further: going from the first to the second
    // fetches the third.
    QMetaObject::invokeMethod(this, "isNextLoaded", Qt::QueuedConnection);
}

void ywFileDetailDialog::on_prevButton_clicked()
{
    if (!m_model)
        return;
    moveTo(imagewalk::neighbour(m_model, m_index, false));
    QMetaObject::invokeMethod(this, "isPreviousLoaded", Qt::QueuedConnection);
}

// Only fills the cache. The answer passes through gotWMImage like any other and is ignored there,
// unless the window has moved to that image by then.
void ywFileDetailDialog::fetchAhead(bool forward)
{
    if (!m_model || !m_loader)
        return;
    const QModelIndex next = imagewalk::neighbour(m_model, m_index, forward);
    if (!next.isValid() || next == QModelIndex(m_index))
        return;
    treeItem *item = m_model->getItem(next);
    if (item && !m_loader->isCached(item->md5(), PreviewClass))
        m_loader->load(imagewalk::imageKey(item), item->md5(), PreviewClass);
}

void ywFileDetailDialog::isNextLoaded()
{
    fetchAhead(true);
}

void ywFileDetailDialog::isPreviousLoaded()
{
    fetchAhead(false);
}

void ywFileDetailDialog::start_animation()
{
    if (!m_animation) {
        m_animation = new QTimer(this);
        m_animation->setInterval(100);
        connect(m_animation, &QTimer::timeout, this, &ywFileDetailDialog::animation_slot);
    }
    // Starts again from a single space, also when the timer already runs for an image before. The
    // base is measured from this text, so the two must stay together.
    ui->loadingLabel->setText(QStringLiteral(" "));
    ui->loadingLabel->show();
    m_animationBase = ui->loadingLabel->text().size();
    m_animation->start();
}

void ywFileDetailDialog::animation_slot()
{
    ui->loadingLabel->setText(nextDots(ui->loadingLabel->text(), m_animationBase));
}

// May be called when nothing runs. The label is hidden in any case, so no dots stay behind.
void ywFileDetailDialog::stop_animation()
{
    if (m_animation) {
        m_animation->stop();
        m_animation->deleteLater();
        m_animation = nullptr;
    }
    ui->loadingLabel->hide();
}

void ywFileDetailDialog::start_initial_animation()
{
    // Only one of the two dot displays is wanted here, so the one in the loading label goes.
    stop_animation();
    if (!m_initialAnimation) {
        m_initialAnimation = new QTimer(this);
        m_initialAnimation->setInterval(100);
        connect(m_initialAnimation, &QTimer::timeout, this, &ywFileDetailDialog::initial_animation_slot);
    }
    ui->iconLabel->setText(QStringLiteral(" "));
    m_initialAnimationBase = ui->iconLabel->text().size();
    m_initialAnimation->start();
}

void ywFileDetailDialog::initial_animation_slot()
{
    ui->iconLabel->setText(nextDots(ui->iconLabel->text(), m_initialAnimationBase));
}

// Leaves the dots in the label. The callers that keep the window open set a picture next, which
// replaces them.
void ywFileDetailDialog::stop_initial_animation()
{
    if (m_initialAnimation) {
        m_initialAnimation->stop();
        m_initialAnimation->deleteLater();
        m_initialAnimation = nullptr;
    }
}

void ywFileDetailDialog::doubleClickedImage()
{
    if (!m_model || !m_item || !m_index.isValid())
        return;
    // Without a parent the viewer is a window of its own and deletes itself on closing, so this
    // dialog does not own it.
    auto *viewer = new YFullScreenImageViewer(m_index, m_model, m_item, nullptr);
    connect(viewer, &YFullScreenImageViewer::closedByUser, this, &ywFileDetailDialog::fullscreenclosedbyuser);
    // Set before the window is shown, because changing the flags of a visible window hides it.
    viewer->setWindowFlags(viewer->windowFlags() | Qt::BypassWindowManagerHint);
    // Past the window manager nobody makes it cover the screen: it does so itself.
    if (QScreen *screen = window()->windowHandle() ? window()->windowHandle()->screen() : QGuiApplication::primaryScreen())
        viewer->setGeometry(screen->geometry());
    viewer->showFullScreen();
    m_viewer = viewer;
}

void ywFileDetailDialog::fullscreenclosedbyuser()
{
    YLOG_DEBUG(logger(), "fullscreen closed by user");
}

void ywFileDetailDialog::contextMenuRequested(QPoint pos)
{
    if (m_menu)
        m_menu->close();
    auto *menu = new QMenu(this);
    // Each request builds a new menu that goes away on closing. The actions belong to this window
    // and outlive it, so they can be added again.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addActions(m_menuActions);
    m_menu = menu;
    // The label reports where in itself it was asked; the menu goes there on the screen.
    menu->popup(ui->iconLabel->mapToGlobal(pos));
}

bool ywFileDetailDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The preview asks for its menu as any widget does (the press, with a
    // position in itself); its own release report, with a screen position,
    // would ask a second time.
    if (watched == ui->iconLabel && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::RightButton)
        return true;
    return QWidget::eventFilter(watched, event);
}

YFullScreenImageViewer *ywFileDetailDialog::viewer() const
{
    return m_viewer.data();
}
