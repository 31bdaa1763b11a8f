// The windows of a stored file over the Restore page: the file details
// window and the share window, opened from the page's slots.

#include "ywgui.h"
#include "ui_ywgui.h"

#include "logging.h"
#include "treeitem.h"
#include "treemodel.h"
#include "ysharedfiledialog.h"
#include "ywfiledetaildialog.h"

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("GUI");
    return l;
}

} // namespace

// Null while no details window is open; fileDetailWindowClosedByUser clears the pointer.
ywFileDetailDialog *ywGui::fileDetailDialog() const
{
    return m_fileDetailDialog.data();
}

YSharedFileDialog *ywGui::shareDialog() const
{
    return m_shareDialog.data();
}

void ywGui::openFileDetailDialog(const QModelIndex &index, treeItem *file)
{
    // Only one details window at a time. The check stands before the lock, so a refused call
    // leaves the page as it was.
    if (m_fileDetailDialog || !m_treeModel || !file)
        return;
    lockForChild(true);
    // Tells showNetworkError that the lock belongs to an open window and must not be lifted.
    m_fileDetailOpen = true;
    auto *dialog = new ywFileDetailDialog(m_treeModel, index, file, size(), this);
    m_fileDetailDialog = dialog;
    connect(dialog, &ywFileDetailDialog::closedByUser, this, &ywGui::fileDetailWindowClosedByUser);
    connect(dialog, &ywFileDetailDialog::startDownloading, this, &ywGui::downloadRevisionRequest);
    connect(dialog, &ywFileDetailDialog::startSharing, this, &ywGui::shareDialogWindowLaunchRequestedByFiledetailDialog);
    connect(dialog, &ywFileDetailDialog::stopSharing, this, &ywGui::stopSharingRequested);
    // Closes the circle for revisions: loadRevisions calls getFile, the listing reaches
    // gotXmlForPath, and modelRefreshed then tells the window that the rows are there.
    connect(this, &ywGui::modelRefreshed, dialog, &ywFileDetailDialog::modelRefreshed);
    connect(dialog, &ywFileDetailDialog::loadRevisions, this, &ywGui::getFile);
    dialog->show();
    dialog->raise();
    dialog->setFocus();
}

void ywGui::openShareDialog(treeItem *item)
{
    if (m_shareDialog || !item)
        return;
    lockForChild(true);
    // The window gets the name and path rather than the item itself; the item stays with the page
    // in m_shareItem.
    auto *dialog = new YSharedFileDialog(item->name(), item->rootPath(), size(), this);
    m_shareDialog = dialog;
    connect(dialog, &YSharedFileDialog::shareFile, this, &ywGui::getShareRequestPrepare);
    connect(dialog, &YSharedFileDialog::closedByUser, this, &ywGui::shareDialogWindowClosedByUser);
    dialog->show();
    dialog->raise();
    dialog->setFocus();
}

void ywGui::closeShareDialog()
{
    if (!m_shareDialog)
        return;
    m_shareDialog->hide();
    // The window may be the sender of the signal being handled, so it is hidden now and deleted
    // later. Clearing the pointer lets a new one open at once.
    m_shareDialog->deleteLater();
    m_shareDialog = nullptr;
}

// An answer can arrive with no window, for instance after unsharing from the context menu; it is
// then only logged.
void ywGui::passShareReply(const QString &path, const QString &publicurl, bool isShared, bool error)
{
    if (m_shareDialog)
        m_shareDialog->gotShareReply(path, publicurl, isShared, error);
    else
        YLOG_TRACE(logger(), "Share answer for %1 without a share window", Log::escaped(path));
}
