/*
 * Builds and runs the window for ticking exclusions in a local tree. The tree model holds the
 * ticks, a proxy stands between it and the view, and exclusion changes travel both ways between
 * the tree model and the mountpoint model over the connections made in the constructor. Apply and
 * Cancel emit a signal, which the tree model has handled by the time the button bar is shown or
 * hidden from its pending state. Indexes from the view belong to the proxy and must be mapped
 * before the tree model sees them.
 */
#include "yexcludewidget.h"
#include "ui_yexcludewidget.h"

#include "mountpointmodel.h"
#include "whitelabel.h"
#include "yfilesystemmodel.h"
#include "ywsettings.h"

#include <QCloseEvent>
#include <QHeaderView>

YExcludeWidget::YExcludeWidget(const QString &path, MountpointModel *mountpoints, QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::YExcludeWidget)
    , m_mountpoints(mountpoints)
{
    // Both models are made without a parent; the destructor disposes of them itself.
    m_model = new YFileSystemModel(path, mountpoints, nullptr);
    m_proxy = new YFileSystemProxyModel(nullptr);
    m_model->setAppDataFolder(YWSettings::instance()->appDir());

    ui->setupUi(this);
    ui->bottomButtonBar->hide();
    retranslate();

    // The exclusion connections are direct, so their slots have run when the emit returns.
    // on_applyButton_clicked and on_CancelButton_clicked rely on that when they check for pending
    // changes straight after their signal.
    connect(m_model, &YFileSystemModel::updatedExcludes, m_mountpoints, &MountpointModel::updateExcludes,
            Qt::DirectConnection);
    connect(m_mountpoints, &MountpointModel::excludes, m_model, &YFileSystemModel::excludes, Qt::DirectConnection);
    connect(m_model, &YFileSystemModel::modelchanged, this, &YExcludeWidget::modelchanged, Qt::DirectConnection);
    connect(this, &YExcludeWidget::cancelExcludes, m_model, &YFileSystemModel::cancelExcludes, Qt::DirectConnection);
    connect(this, &YExcludeWidget::commitExcludes, m_model, &YFileSystemModel::commitExcludes, Qt::DirectConnection);
    connect(m_mountpoints, &MountpointModel::excludesAdded, m_model, &YFileSystemModel::excludesAdded,
            Qt::DirectConnection);
    connect(m_mountpoints, &MountpointModel::excludesRemoved, m_model, &YFileSystemModel::excludesRemoved,
            Qt::DirectConnection);

    m_proxy->setSourceModel(m_model);
    ui->treeView->setModel(m_proxy);
    ui->treeView->sortByColumn(0, Qt::AscendingOrder);
    connect(ui->treeView, &QTreeView::doubleClicked, this, &YExcludeWidget::doubleClicked);

    // The proxy must already have its source model, or the opened folder's index could not be
    // mapped to one the view understands.
    const QModelIndex opened = m_model->openPath(path);
    emit m_model->dataChanged(opened, opened);
    const QModelIndex root = m_proxy->mapFromSource(opened);
    ui->treeView->setRootIndex(root);
    ui->treeView->expand(root);

    QHeaderView *header = ui->treeView->header();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // Columns 1 and 2 get 100 pixels and column 3 gets 150, while column 0 takes what is left. The
    // count check keeps the loop off sections the header lacks.
    for (int c = 1; c < 4 && c < header->count(); ++c) {
        header->setSectionResizeMode(c, QHeaderView::Fixed);
        header->resizeSection(c, c == 3 ? 150 : 100);
    }
    ui->locationLabel->setText(m_model->rootPath());
}

YExcludeWidget::~YExcludeWidget()
{
    // The view lets go of the proxy before either model is queued for deletion. It still exists
    // here, because child widgets die later, in the QWidget destructor.
    ui->treeView->setModel(nullptr);
    m_proxy->deleteLater();
    m_model->deleteLater();
}

void YExcludeWidget::retranslate()
{
    ui->CancelButton->setText(tr("Cancel"));
    ui->applyButton->setText(tr("Apply Changes"));
    ui->levelUpButton->setText(tr("Up one level"));
    setWindowTitle(tr("%1 - Exclusions").arg(WhiteLabel::instance()->productNameShort()));
}

void YExcludeWidget::modelchanged()
{
    showOrHideBottomBar();
}

void YExcludeWidget::showOrHideBottomBar()
{
    ui->bottomButtonBar->setVisible(m_model->hasPendingChanges());
}

// setupUi connects this slot by its name, which therefore has to match the button's object name;
// the same holds for the Cancel and level-up slots.
void YExcludeWidget::on_applyButton_clicked()
{
    emit commitExcludes();
    showOrHideBottomBar();
}

void YExcludeWidget::on_CancelButton_clicked()
{
    emit cancelExcludes();
    showOrHideBottomBar();
}

void YExcludeWidget::on_levelUpButton_clicked()
{
    QModelIndex root = ui->treeView->rootIndex();
    if (root.isValid()) {
        root = root.parent();
        ui->treeView->setRootIndex(root);
        // An invalid parent means the top of the tree has been reached.
        if (!root.isValid())
            ui->levelUpBar->hide();
    }
    if (YFileSystemItem *item = m_model->itemForIndex(m_proxy->mapToSource(root)))
        ui->locationLabel->setText(item->path());
}

void YExcludeWidget::doubleClicked(QModelIndex index)
{
    if (!index.isValid())
        return;
    const QModelIndex source = m_proxy->mapToSource(index);
    if (m_model->isDir(source))
        updateCurrentPath(source);
}

void YExcludeWidget::updateCurrentPath(QModelIndex sourceIndex)
{
    m_model->setRootPath(m_model->pathOf(sourceIndex));
    const QModelIndex current = m_model->indexForPath(m_model->rootPath());
    emit m_model->dataChanged(current, current);
}

void YExcludeWidget::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

void YExcludeWidget::closeEvent(QCloseEvent *event)
{
    // Deletion waits for the event loop, so the base handler below still works on a live object.
    deleteLater();
    QWidget::closeEvent(event);
}
