// The Backup page: the backed-up folders, their buttons, context menu and
// message boxes. Every change goes to the mount point model, which hands it
// to the backup engine; the page stores nothing itself.

#include "ywgui.h"
#include "ui_ywgui.h"

#include "filesystem.h"
#include "logging.h"
#include "mountpointmodel.h"
#include "uploaderrormodel.h"
#include "uploaderrorwidget.h"
#include "whitelabel.h"
#include "yexcludewidget.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSet>
#include <QUrl>

namespace {

const log4cxx::LoggerPtr &logger()
{
    // The function-local static is created on the first call, so the logger is looked up once and
    // later calls return the same reference.
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("GUI");
    return l;
}

} // namespace

// Null until the first context menu has been built. After that the same menu object is refilled
// for each request.
QMenu *ywGui::folderMenu() const
{
    return m_folderMenu.data();
}

// Wires the folder view to the page and creates the menu actions once. Most of them start without
// text, because their labels carry a folder name that is known only when the menu opens.
void ywGui::setupBackupPage()
{
    connect(ui->folderView, &ywFolderView::doubleClickedManually, this, &ywGui::folderView_doubleClicked);
    connect(ui->folderView, &ywFolderView::write_locked, this, [this] {
        showFolderMessage(prompt::Icon::Warning, tr("Cannot add folder to backup"),
                          tr("Your account has been write locked"), false);
    });
    if (m_mountpoints)
        m_connections << connect(m_mountpoints, &MountpointModel::add_error, this, &ywGui::add_error);
    // A Qt item view has no selection model before a model is set on it, so the model has to be in
    // place before this runs; otherwise no selection change would enable the two buttons.
    if (QItemSelectionModel *selection = ui->folderView->selectionModel())
        m_selectionConnection = connect(selection, &QItemSelectionModel::selectionChanged, this,
                                        &ywGui::folderListSelectionChanged);

    // The actions belong to the window and not to the menu, which lets them survive the clear()
    // that comes before each refill of the menu.
    m_suspendAction = new QAction(this);
    m_scanAction = new QAction(this);
    m_excludeAction = new QAction(this);
    m_deleteAction = new QAction(this);
    m_showErrorsAction = new QAction(tr("Show errors"), this);
    connect(m_suspendAction, &QAction::triggered, this, &ywGui::folderMenuSuspend);
    connect(m_scanAction, &QAction::triggered, this, &ywGui::folderMenuScan);
    connect(m_excludeAction, &QAction::triggered, this, &ywGui::folderMenuExclude);
    connect(m_deleteAction, &QAction::triggered, this, &ywGui::folderMenuDelete);
    connect(m_showErrorsAction, &QAction::triggered, this, &ywGui::folderMenuShowErrors);
}

// Runs for the first selection change only, since it cuts its own connection at the end. The
// buttons then stay enabled even when nothing is selected, which is why their click slots check
// the selection themselves.
void ywGui::folderListSelectionChanged()
{
    if (!ui->pushButton_3->isEnabled())
        ui->pushButton_3->setEnabled(true);
    if (!ui->pushButton_2->isEnabled())
        ui->pushButton_2->setEnabled(true);
    disconnect(m_selectionConnection);
}

void ywGui::on_folderView_doubleClicked(QModelIndex)
{
    // The view reports double clicks itself (folderView_doubleClicked).
}

void ywGui::folderView_doubleClicked()
{
    if (!m_mountpoints || !ui->folderView->selectionModel())
        return;
    // The current index may be invalid or refer to no folder; itemAt then gives no item and the
    // double click does nothing.
    const Mountpoint *mp = m_mountpoints->itemAt(ui->folderView->selectionModel()->currentIndex());
    if (!mp)
        return;
    QString path = mp->path;
    if (path.startsWith(QLatin1String("//")))
        path.remove(0, 1);
    const QUrl url(QStringLiteral("file:///") + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path));
    YLOG_TRACE(logger(), "Opening '%1'", url.toString());
    QDesktopServices::openUrl(url);
}

void ywGui::on_addFolderButtpn_clicked()
{
    prompt::FolderQuestion question;
    question.title = tr("Choose a folder to backup");
    question.startFolder = QDir::homePath();
    const QString chosen = prompt::askFolder(question, this);
    // An empty choice, a folder that does not exist or a missing model ends the slot without a
    // message. Errors from adding come back later through add_error.
    if (chosen.isEmpty() || !FileSystem::Exists(chosen) || !m_mountpoints)
        return;
    m_mountpoints->drop(QDir(chosen).absolutePath());
}

// Asked by both ways of deleting, the button and the context menu, before anything reaches the
// model.
bool ywGui::askRemoval()
{
    prompt::Message message;
    message.icon = prompt::Icon::Question;
    message.title = WhiteLabel::instance()->productNameShort();
    message.text = tr("Do you really want to remove this folder from backup?");
    message.informativeText = tr("\nAny files that have already been uploaded from this folder will be put in the "
                                 "Trash can on our servers. You can permanetly delete them by logging on to %1")
                                  .arg(productName());
    // The order matters: the result is compared with 1, the position of Cancel in this list, so
    // putting a button in front of it would change which answer keeps the folder.
    message.buttons = QStringList{tr("OK"), tr("Cancel")};
    message.defaultButton = 0;
    message.escapeButton = -1;
    // Only Cancel keeps the folder; closing the box otherwise goes on.
    return prompt::ask(message, this) != 1;
}

// Asks once for the whole selection, however many folders it holds, and then sends the removals
// one by one.
void ywGui::on_pushButton_2_clicked()
{
    QItemSelectionModel *selection = ui->folderView->selectionModel();
    if (!selection || !selection->hasSelection() || !m_mountpoints)
        return;
    if (!askRemoval())
        return;
    // One request per selected folder, in selection order (a selected row
    // holds an index per column).
    QList<QPersistentModelIndex> chosen;
    // With two rows of three columns selected, selectedIndexes() holds six entries; this set lets
    // the first entry of each row through, so two indexes are collected, both moved to column 0.
    QSet<int> rows;
    for (const QModelIndex &index : selection->selectedIndexes()) {
        if (!rows.contains(index.row())) {
            rows.insert(index.row());
            chosen << index.sibling(index.row(), 0);
        }
    }
    // Persistent indexes follow their rows while the model changes. If rows 1 and 2 are chosen and
    // row 1 disappears during the loop, the second index then points to row 1; a row that has gone
    // leaves an invalid index, which is skipped.
    for (const QPersistentModelIndex &index : chosen) {
        if (index.isValid())
            m_mountpoints->removeAt(index);
    }
}

void ywGui::on_pushButton_3_clicked()
{
    QItemSelectionModel *selection = ui->folderView->selectionModel();
    if (!selection || !selection->hasSelection() || !m_mountpoints)
        return;
    // With several folders selected only the first index counts. value(0) returns an invalid index
    // for an empty list where at(0) would be out of range.
    const Mountpoint *mp = m_mountpoints->itemAt(selection->selectedIndexes().value(0));
    if (mp)
        launchExcludeGuiAtPath(mp->path);
}

// Used by the button and by the context menu. No window is remembered here, so each call opens
// another one.
void ywGui::launchExcludeGuiAtPath(QString path)
{
    auto *window = new YExcludeWidget(path, m_mountpoints, nullptr);
    window->show();
    window->raise();
}

// Rebuilds the menu for the folder under the pointer from its present state. A click beside the
// rows shows nothing.
void ywGui::on_folderView_customContextMenuRequested(QPoint pos)
{
    const QModelIndex index = ui->folderView->indexAt(pos);
    if (!index.isValid() || !m_mountpoints)
        return;
    const Mountpoint *mp = m_mountpoints->itemAt(index);
    if (!mp) {
        YLOG_TRACE(logger(), "No such item at %1", index.row());
        return;
    }
    // Kept for folderMenuDelete, which acts on this row after its question has been answered. The
    // other menu slots read the view's current index instead.
    m_folderMenuIndex = index;
    // A folder still being added or already being deleted gets no menu, so none of the actions can
    // be started in those states.
    if (mp->status == Mountpoint::Added || mp->status == Mountpoint::AddingRemotely
        || mp->status == Mountpoint::Deleting) {
        YLOG_TRACE(logger(), "Cannot show menu for state %1", Mountpoint::statusName(mp->status));
        return;
    }
    if (!m_folderMenu)
        m_folderMenu = new QMenu(ui->folderView);
    // QMenu::clear() deletes only what the menu itself owns, such as an old separator; the
    // window's actions are merely taken out and can be added again.
    m_folderMenu->clear();
    const QString name = mp->name;
    // A suspended folder is offered neither scan nor exclude, only deletion and resuming. While a
    // folder waits for its schedule the scan entry is shown but disabled.
    if (!mp->suspended) {
        m_scanAction->setText(tr("Scan '%1'").arg(name));
        m_scanAction->setEnabled(mp->status != Mountpoint::ScheduleWaiting);
        m_excludeAction->setText(tr("Exclude subfolders in '%1'").arg(name));
        m_folderMenu->addAction(m_scanAction);
        m_folderMenu->addAction(m_excludeAction);
    }
    m_deleteAction->setText(tr("Delete '%1'").arg(name));
    m_folderMenu->addAction(m_deleteAction);
    // One action serves both directions; only its text tells the user which one applies.
    m_suspendAction->setText(mp->suspended ? tr("Resume backup of '%1'").arg(name)
                                           : tr("Suspend backup of '%1'").arg(name));
    m_folderMenu->addAction(m_suspendAction);
    if (mp->uploadErrors.counts.value(Mountpoint::UploadErrorCount).files > 0) {
        m_folderMenu->addSeparator();
        m_folderMenu->addAction(m_showErrorsAction);
    }
    // The position is relative to the viewport, hence the mapping through it. popup() returns at
    // once, so the slots run later and must look their folder up again.
    m_folderMenu->popup(ui->folderView->viewport()->mapToGlobal(pos));
}

void ywGui::folderMenuScan()
{
    // The folder is looked up anew because its row may have gone while the menu was open.
    if (m_mountpoints && m_mountpoints->itemAt(ui->folderView->currentIndex()))
        m_mountpoints->scanAt(ui->folderView->currentIndex());
}

void ywGui::folderMenuExclude()
{
    if (!m_mountpoints)
        return;
    if (const Mountpoint *mp = m_mountpoints->itemAt(ui->folderView->currentIndex()))
        launchExcludeGuiAtPath(mp->path);
}

// The question comes before the check of the index on purpose: the row can vanish while the box is
// open, and the check after it catches that.
void ywGui::folderMenuDelete()
{
    if (!m_mountpoints || !askRemoval())
        return;
    if (m_folderMenuIndex.isValid() && m_mountpoints->itemAt(m_folderMenuIndex))
        m_mountpoints->removeAt(m_folderMenuIndex);
}

// Runs for suspend and resume alike and leaves the direction to the model. A failure is only
// logged, with no message box.
void ywGui::folderMenuSuspend()
{
    if (!m_mountpoints)
        return;
    const Error err = m_mountpoints->suspendAt(ui->folderView->currentIndex());
    if (err.code() != 0)
        YLOG_WARN(logger(), "Unable to pause mountpoint: %1", err.message());
}

void ywGui::folderMenuShowErrors()
{
    if (!m_mountpoints)
        return;
    const Mountpoint *mp = m_mountpoints->itemAt(ui->folderView->currentIndex());
    if (!mp || !m_uploadErrors)
        return;
    YLOG_TRACE(logger(), "Showing error widget for %1", mp->path);
    auto *window = new UploadErrorWidget(mp->id, m_uploadErrors);
    // The window is held by no member, so its own closed signal has to dispose of it. Several
    // error windows can therefore be open side by side.
    connect(window, &UploadErrorWidget::closed, window, &QObject::deleteLater);
    window->show();
    window->raise();
}

// Opens the same kind of window as folderMenuShowErrors, but leaves its disposal to
// errorWidgetClosed.
void ywGui::menuRequestShowErrorList()
{
    if (!m_mountpoints)
        return;
    const Mountpoint *mp = m_mountpoints->itemAt(ui->folderView->currentIndex());
    if (!mp || !m_uploadErrors)
        return;
    auto *window = new UploadErrorWidget(mp->id, m_uploadErrors);
    connect(window, &UploadErrorWidget::closed, this, &ywGui::errorWidgetClosed);
    window->show();
}

void ywGui::errorWidgetClosed()
{
    // sender() is set only while a signal is being delivered, so a direct call does nothing.
    // deleteLater() waits until the window has finished emitting.
    if (QObject *window = sender())
        window->deleteLater();
}

// Shows a box with a single button, which is also the escape button at position 0. Critical
// messages say "Close", the others "OK"; without titled the title is left unset.
void ywGui::showFolderMessage(prompt::Icon icon, const QString &text, const QString &informative, bool titled)
{
    prompt::Message message;
    message.icon = icon;
    if (titled)
        message.title = WhiteLabel::instance()->productNameShort();
    message.text = text;
    message.informativeText = informative;
    message.buttons = QStringList{icon == prompt::Icon::Critical ? tr("Close") : tr("OK")};
    message.escapeButton = 0;
    prompt::ask(message, this);
}

void ywGui::add_error(Error err)
{
    showFolderMessage(prompt::Icon::Critical,
                      tr("%1 encountered an error while trying to add the folder to backup").arg(productName()),
                      err.message(), true);
}

void ywGui::mountPointDeleteError(QString errorString)
{
    showFolderMessage(prompt::Icon::Critical,
                      tr("%1 encountered an error while trying to remove the folder from backup").arg(productName()),
                      errorString + tr("\n\nPlease try again later"), true);
}
