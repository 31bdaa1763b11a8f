// The Restore page: the browser over what the service holds (listings
// merged into the tree, the bread crumbs, clicks and the context menu),
// sharing by public link, the search box's results and their further pages,
// the download wizard and the download queues window.

#include "ywgui.h"
#include "ui_ywgui.h"

#include "downloadqueuemodel.h"
#include "downloadqueuewidget.h"
#include "logging.h"
#include "mountpointmodel.h"
#include "prompt.h"
#include "searchbutton.h"
#include "searchresultparser.h"
#include "trayholder.h"
#include "traylinks.h"
#include "treemodel.h"
#include "whitelabel.h"
#include "ybreadcrumb.h"
#include "ynetworkaccessmanager.h"
#include "yftpstub.h"
#include "ywdownloadwizardcontinue.h"
#include "ywmainwbutton.h"
#include "ywmodelfilterproxy.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QLocale>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QSet>
#include <QSignalMapper>
#include <QThread>
#include <QXmlStreamReader>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("GUI");
    return l;
}

// The browser's thumbnails outlive any one window: one network handle for
// the process.
YNetworkAccessManager *browserNetwork()
{
    // The parent set below makes the application delete the object at its end, and the QPointer
    // turns null then instead of dangling.
    static QPointer<YNetworkAccessManager> network;
    if (!network) {
        network = new YNetworkAccessManager;
        network->setParent(qApp);
    }
    return network;
}

// The public address of a shared file, by the tray's rule for the
// service's links (the brand's web host while no link names another).
QString publicAddress(const QString &link)
{
    return traylinks::publicShareAddress(link, trayLinks());
}

} // namespace

ywDownloadWizardContinue *ywGui::downloadWizard() const
{
    return m_downloadWizard.data();
}

DownloadQueueWidget *ywGui::downloadQueueWindow() const
{
    return m_downloadQueueWindow.data();
}

// The menu deletes itself when it closes, so this is null unless a menu is open or about to be
// deleted.
QMenu *ywGui::restoreContextMenu() const
{
    return m_restoreMenu.data();
}

// Prepares the parts that need no data. The table's model, proxy and click handlers follow in
// gotXmlForPath with the first listing.
void ywGui::setupRestorePage()
{
    m_searchButton = new searchButton(ui->menuFrame);
    // The number of navigation buttons is used as the column: with four of them the search button
    // goes to column 4. The buttons must therefore exist before this runs.
    if (auto *grid = qobject_cast<QGridLayout *>(ui->menuFrame->layout()))
        grid->addWidget(m_searchButton, 0, m_navButtons.size());
    connect(m_searchButton, &searchButton::searchResultNeedsPresentation, this, &ywGui::search_searchResultReady);

    auto *crumbs = new QHBoxLayout(ui->breadCrumbView);
    crumbs->setContentsMargins(4, 2, 4, 2);
    crumbs->setSpacing(2);
    // The stretch stays last and pushes the crumbs to the left; addCrumb inserts each new crumb in
    // front of it.
    crumbs->addStretch(1);
    // Turns a click on a crumb into its position in m_crumbs, so that a single slot serves the
    // whole trail.
    m_crumbMapper = new QSignalMapper(this);
    connect(m_crumbMapper, &QSignalMapper::mappedInt, this, &ywGui::b_BreadCrumbClicked);

    connect(ui->tableView, &QWidget::customContextMenuRequested, this, &ywGui::contextMenuRequestedList);
    connect(ui->clearDownloadsButton, &QPushButton::clicked, this, &ywGui::showDownloadQueueWindow);
}

void ywGui::retranslateRestorePage()
{
    if (m_searchButton)
        m_searchButton->retranslate();
    if (m_treeModel)
        m_treeModel->retranslate();
}

// The folder shown is the table's root index, mapped from the proxy to the tree. The top item
// stands in when that index yields no item; before the first listing the result is null.
treeItem *ywGui::currentFolder() const
{
    if (!m_treeModel || !m_browserProxy)
        return nullptr;
    const QModelIndex root = m_browserProxy->mapToSource(ui->tableView->rootIndex());
    treeItem *item = m_treeModel->getItem(root);
    return item ? item : m_treeModel->topItem();
}

// Listings.

void ywGui::getXmlForPath(const QString &path)
{
    // A path whose listing is still on its way is not asked for twice. The callback takes it out
    // of the set whether the request succeeded or failed.
    if (path.isEmpty() || m_pendingListings.contains(path))
        return;
    if (!Yftp::stub::isRunning()) {
        YLOG_DEBUG(logger(), "No file service to list %1", Log::escaped(path));
        return;
    }
    m_pendingListings.insert(path);
    if (!m_yftp)
        m_yftp = Yftp::stub::create();
    // The answer can arrive after the window has been destroyed; the guarded pointer is null then
    // and the callback leaves before touching a member.
    QPointer<ywGui> self(this);
    m_yftp->get_and_process(QLatin1Char('/') + path, [self, path](QByteArray body, Error err) {
        if (!self)
            return;
        self->m_pendingListings.remove(path);
        if (err.code() != Error::NoError) {
            // Both maps forget the path, otherwise getPath and getFile would take it for a request
            // under way and ignore the next attempt.
            self->m_folderMap.remove(path);
            self->m_fileMap.remove(path);
            self->showNetworkError(err.message(), true);
            return;
        }
        self->m_listingReceived = true;
        self->gotXmlForPath(parseMountpointListing(body), path);
    });
}

void ywGui::showNetworkError(const QString &message, bool)
{
    // A window that a start-up step locked is unlocked again: nothing else
    // lifts the lock after a failed listing.
    if (m_childLocked && !m_downloadWizard && !m_fileDetailOpen && !m_shareDialogOpen)
        lockForChild(false);
    prompt::Message box;
    box.icon = prompt::Icon::Warning;
    box.title = WhiteLabel::instance()->productNameShort();
    box.text = tr("Network error...");
    box.informativeText = message;
    // The empty handler is enough, as there is nothing to decide in this box.
    prompt::askLater(box, this, [](int) {});
}

// Asks for a folder that is to be shown once its listing arrives. The entry in m_folderMap records
// that intent and makes repeated double clicks on the same row send a single request.
void ywGui::getPath(QString path, QModelIndex index)
{
    if (m_folderMap.contains(path))
        return;
    // A persistent index is stored because rows may be added or removed while the listing is under
    // way.
    m_folderMap.insert(path, QPersistentModelIndex(index));
    getXmlForPath(path);
}

// Asks for the children of an entry without moving the browser there. Being in m_fileMap rather
// than m_folderMap makes gotXmlForPath insert the rows and emit modelRefreshed, with no new crumb.
void ywGui::getFile(QString path, QModelIndex index)
{
    if (m_fileMap.contains(path))
        return;
    m_fileMap.insert(path, QPersistentModelIndex(index));
    getXmlForPath(path);
}

// Takes a finished listing to its place. The first one creates the tree, whatever its path; later
// ones are matched by path, with m_fileMap tried before m_folderMap. A later listing found in
// neither map changes nothing.
void ywGui::gotXmlForPath(YWListing folder, QString path)
{
    if (folder.error) {
        YLOG_DEBUG(logger(), "Folder has error %1 %2", Log::escaped(path), folder.errorString);
        showNetworkError(folder.errorString, false);
        if (m_fileMap.contains(path))
            m_fileMap.remove(path);
        else
            m_folderMap.remove(path);
        return;
    }
    if (!m_treeModel) {
        m_treeModel = new treeModel(browserNetwork(), folder, this);
        connect(m_treeModel, &treeModel::removedSearch, m_searchButton, &searchButton::searchRemoved);
        if (!m_browserProxy) {
            m_browserProxy = new ywModelFilterProxy(ywModelFilterProxy::BrowserList, this);
            m_browserProxy->setSourceModel(m_treeModel);
            ui->tableView->setModel(m_browserProxy);
            // The selection model is created by setModel(), so this connection cannot be made any
            // earlier.
            connect(ui->tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                    &ywGui::tableviewSelectionChanged);
            connect(ui->tableView, &QAbstractItemView::doubleClicked, this, &ywGui::listDoubleclicked);
            connect(ui->tableView, &QAbstractItemView::clicked, this, &ywGui::listClicked);
            QHeaderView *header = ui->tableView->horizontalHeader();
            header->setMinimumSectionSize(30);
            ui->tableView->resizeColumnToContents(0);
            header->setSectionResizeMode(0, QHeaderView::Stretch);
            // The dates at least as wide as the longest one in the system's
            // short format, so that none wraps onto a second line.
            const QString longestDate = QLocale::system().toString(
                QDateTime(QDate(2000, 12, 28), QTime(23, 59, 59)), QLocale::ShortFormat);
            const int dateWidth = ui->tableView->fontMetrics().horizontalAdvance(longestDate) + 16;
            // These are the widths of columns 1 to 3. A date 170 pixels wide gives 186 with its
            // margin of 16; one of 120 gives 136, and the minimum of 150 wins.
            const int widths[] = {100, qMax(150, dateWidth), 140};
            for (int c = 1; c <= 3 && c < header->count(); ++c) {
                header->setSectionResizeMode(c, QHeaderView::Fixed);
                header->resizeSection(c, widths[c - 1]);
            }
            ui->tableView->verticalHeader()->hide();
        }
        // The root crumb shows the account, by its mail address if known and otherwise by the user
        // name from the settings.
        addCrumb(m_email.isEmpty() ? YWSettings::instance()->uname() : m_email, true);
    } else if (m_fileMap.contains(path)) {
        const QPersistentModelIndex index = m_fileMap.value(path);
        if (treeItem *item = m_treeModel->getItem(index)) {
            m_treeModel->insertChildren(item, folder);
            emit modelRefreshed(index);
        }
    } else if (m_folderMap.contains(path)) {
        const QPersistentModelIndex index = m_folderMap.value(path);
        if (treeItem *item = m_treeModel->getItem(index)) {
            m_treeModel->insertChildren(item, folder);
            // The crumb is added before updateListModel so that the trimming there already counts
            // it.
            addCrumb(item->name());
            updateListModel(item, index);
        }
    }
    // Cleared even if the item has gone, so that the path can be requested again.
    m_fileMap.remove(path);
    m_folderMap.remove(path);
}

// Showing folders and the bread crumbs.

void ywGui::openShareEditors(treeItem *folder)
{
    // The share-link cell is an editor of the delegate installed for it.
    if (!folder || !ui->tableView->itemDelegateForColumn(3))
        return;
    for (int row = 0; row < folder->childCount(); ++row) {
        treeItem *child = folder->child(row);
        // Revisions and folders get no editor. The editor is opened on the table's index, hence
        // the mapping from the tree to the proxy.
        if (child->isFile() && !child->isRevision())
            ui->tableView->openPersistentEditor(
                m_browserProxy->mapFromSource(m_treeModel->indexOf(child, treeModel::ColumnCount - 1)));
    }
}

// Makes a folder the root of the table and shortens the crumb trail to its depth. It only ever
// removes crumbs; a caller that goes deeper adds the new one itself.
void ywGui::updateListModel(treeItem *newroot, QModelIndex index)
{
    if (!newroot || !m_treeModel)
        return;
    // Children hang below column 0, so the index is moved there first. An invalid index stays
    // invalid through the mapping and shows the top level, which callers use by passing
    // QModelIndex().
    ui->tableView->setRootIndex(m_browserProxy->mapFromSource(index.siblingAtColumn(0)));
    openShareEditors(newroot);
    // The trail of a search does not follow a path, so counting path parts would be meaningless
    // for it.
    if (newroot->isSearchNode())
        return;
    // A path "a/b" has two parts; with four crumbs the surplus is 2 and two crumbs remain.
    int surplus = m_crumbs.size() - newroot->rootPath().split(QLatin1Char('/')).size();
    // The walk starts at the folder itself and adds at most one to the surplus, as it stops at the
    // first item that is not Ordinary. In the example above the surplus becomes 3 and only the
    // root crumb is left.
    for (const treeItem *at = newroot; at; at = at->parentItem()) {
        if (at->rootKind() != treeItem::Ordinary) {
            ++surplus;
            break;
        }
    }
    if (surplus > 0) {
        // The root crumb stays in any case, even if the surplus is larger than the rest of the
        // trail.
        for (int i = 0; i < surplus && m_crumbs.size() > 1; ++i)
            removeLastCrumb();
    }
}

// A folder whose children are present is shown at once. Otherwise getPath requests them, and
// gotXmlForPath adds the crumb and shows the folder when they arrive.
void ywGui::showFolder(const QModelIndex &sourceIndex)
{
    treeItem *item = m_treeModel->getItem(sourceIndex);
    if (!item)
        return;
    if (item->isLoaded()) {
        addCrumb(item->name());
        updateListModel(item, sourceIndex);
    } else {
        getPath(item->rootPath(), sourceIndex.siblingAtColumn(0));
    }
}

void ywGui::addCrumb(const QString &text, bool root)
{
    auto *crumb = new YBreadCrumb(root, text, ui->breadCrumbView);
    auto *layout = static_cast<QHBoxLayout *>(ui->breadCrumbView->layout());
    // The number of existing crumbs is the layout position right after the last of them and before
    // the stretch.
    layout->insertWidget(m_crumbs.size(), crumb);
    if (!m_crumbs.isEmpty()) {
        m_crumbs.last()->setPath(true);
        m_crumbs.last()->setActive(false);
    }
    connect(crumb, &YBreadCrumb::linkClicked, m_crumbMapper, qOverload<>(&QSignalMapper::map));
    // The mapping is set before the append, while the size still equals the new crumb's position:
    // with two crumbs present the third is mapped to 2, its later index in m_crumbs.
    m_crumbMapper->setMapping(crumb, m_crumbs.size());
    m_crumbs.append(crumb);
    crumb->setActive(true);
}

// Takes the last crumb away and makes the one before it the active end of the trail. Removing from
// the end keeps the mapped positions of the others correct.
void ywGui::removeLastCrumb()
{
    if (m_crumbs.isEmpty())
        return;
    YBreadCrumb *crumb = m_crumbs.takeLast();
    ui->breadCrumbView->layout()->removeWidget(crumb);
    m_crumbMapper->removeMappings(crumb);
    // Deletion waits for the event loop, since the crumb may be the one whose click is being
    // handled; hiding it makes it disappear right away.
    crumb->hide();
    crumb->deleteLater();
    if (!m_crumbs.isEmpty()) {
        m_crumbs.last()->setPath(false);
        m_crumbs.last()->setActive(true);
    }
}

void ywGui::b_BreadCrumbClicked(int index)
{
    if (!m_treeModel || index < 0 || index >= m_crumbs.size())
        return;
    // In search mode the position clicked does not matter: each crumb leads out of the search to
    // the top level.
    if (!m_crumbs.isEmpty() && m_crumbs.last()->isSearchMode()) {
        // Back from a search (which sits right below the top): the search goes.
        treeItem *node = currentFolder();
        removeLastCrumb();
        if (node && node->isSearchNode()) {
            // The table is moved off the search node before the model is told to drop it, so its
            // root does not refer to a node that is going away.
            ui->tableView->setRootIndex(QModelIndex());
            m_treeModel->setData(m_treeModel->indexOf(node), QVariant(), Qt::CheckStateRole);
        }
        updateListModel(m_treeModel->topItem(), QModelIndex());
        return;
    }
    if (index == 0) {
        updateListModel(m_treeModel->topItem(), QModelIndex());
        return;
    }
    treeItem *item = currentFolder();
    // Counts the steps up from the folder shown. With four crumbs and a click on position 1 that
    // is 4 - 1 - 1 = 2 parents; a click on the last crumb gives 0 and shows the same folder again.
    for (int levels = m_crumbs.size() - 1 - index; levels > 0 && item && item->parentItem(); --levels)
        item = item->parentItem();
    if (item)
        updateListModel(item, m_treeModel->indexOf(item));
}

// Table clicks.

void ywGui::listClicked(QModelIndex index)
{
    if (index.isValid() && index.column() == 3)
        shareLinkClicked(index.row());
}

// Decides by the kind of row, and the order counts: the share column and the ".." row are dealt
// with before the general file and folder cases.
void ywGui::listDoubleclicked(QModelIndex index)
{
    if (!m_treeModel)
        return;
    ui->tableView->clearSelection();
    treeItem *item = m_browserProxy->getItem(index);
    if (!item)
        return;
    // The single click has already been handled by listClicked, so the double click must not open
    // a window on top.
    if (item->isFile() && index.column() == 3) {
        YLOG_DEBUG(logger(), "doubleclicking on a share link should not open a download gui");
        return;
    }
    const QModelIndex source = m_browserProxy->mapToSource(index).siblingAtColumn(0);
    if (item->isDotDot()) {
        // One level up: the folder that holds the current one.
        treeItem *folder = item->parentItem();
        // The ".." row is a child of the folder shown, so the target is two parents up from the
        // row. Its crumbs are trimmed by updateListModel.
        treeItem *up = folder ? folder->parentItem() : nullptr;
        if (up)
            updateListModel(up, m_treeModel->indexOf(up));
        return;
    }
    if (item->isRevision())
        return;
    if (item->isFile()) {
        launchFileDetailWindow(source, item);
        return;
    }
    // The children are already there, so the table moves at once. A search node gets its title as
    // crumb, and search mode makes b_BreadCrumbClicked treat the next crumb click as leaving the
    // search.
    if (item->isLoaded()) {
        ui->tableView->setRootIndex(m_browserProxy->mapFromSource(source));
        addCrumb(item->isSearchNode() ? item->title() : item->name());
        if (item->isSearchNode())
            m_crumbs.last()->setSearchMode(true);
        return;
    }
    // The crumb is not added here but when the listing arrives, so a failed request leaves the
    // trail unchanged.
    getPath(item->rootPath(), source);
}

void ywGui::doubleclicked(QModelIndex index)
{
    ui->tableView->clearSelection();
    treeItem *item = m_browserProxy ? m_browserProxy->getItem(index) : nullptr;
    if (!item) {
        YLOG_DEBUG(logger(), "wizard :: proxymodel->getItem == 0.. probably a deleted search which is ok");
        return;
    }
    const QModelIndex source = m_browserProxy->mapToSource(index);
    if (item->isLoaded())
        updateListModel(item, source);
    else if (!item->isSearchNode())
        getPath(item->rootPath(), source);
}

void ywGui::tableviewSelectionChanged(QItemSelection, QItemSelection)
{
    const QModelIndexList selected = ui->tableView->selectionModel()->selectedIndexes();
    // Cells are counted here, not rows: one selected row with four columns gives four indexes and
    // is enough to enable the button. A single device in the selection disables it again.
    bool enable = selected.size() >= 2;
    for (const QModelIndex &index : selected) {
        treeItem *item = m_browserProxy->getItem(index);
        if (item && item->isDevice()) {
            enable = false;
            break;
        }
    }
    ui->startDownloadButton->setEnabled(enable);
}

// Gives one tree index per fully selected row, in column 0. The download code works on the tree
// and could not use the table's proxy indexes.
QModelIndexList ywGui::selectedSourceRows() const
{
    QModelIndexList rows;
    if (!m_browserProxy)
        return rows;
    for (const QModelIndex &index : ui->tableView->selectionModel()->selectedRows(0))
        rows << m_browserProxy->mapToSource(index);
    return rows;
}

// The context menu.

void ywGui::contextMenuRequestedList(QPoint pos)
{
    if (!m_treeModel)
        return;
    const QModelIndex index = ui->tableView->indexAt(pos);
    if (!index.isValid())
        return;
    treeItem *item = m_browserProxy->getItem(index);
    if (!item || (item->isFile() && index.column() == 3))
        return;
    const QModelIndex source = m_browserProxy->mapToSource(index).siblingAtColumn(0);
    // Entries directly below the top have no menu; a right click opens them instead. Search nodes
    // and the ".." row are left out by the next check.
    if (item->parentItem() == m_treeModel->topItem() && !item->isSearchNode()) {
        showFolder(source);
        return;
    }
    if (item->isSearchNode() || item->isDotDot())
        return;
    // The menu slots work on the current index, so it must move to the clicked row. NoUpdate
    // leaves the selection alone while doing so.
    ui->tableView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    // A right click inside the selection keeps all its rows for the download; a click outside
    // replaces it with the clicked row.
    if (!ui->tableView->selectionModel()->isRowSelected(index.row(), index.parent()))
        ui->tableView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    const int rows = ui->tableView->selectionModel()->selectedRows(0).size();
    // At most one menu exists at a time. Deleting a null pointer does nothing, so the first call
    // needs no check.
    delete m_restoreMenu.data();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_restoreMenu = menu;
    QAction *download = menu->addAction(QString(), this, &ywGui::menuRequestDirectDownload);
    QAction *details = menu->addAction(tr("View detailed file information"), this, &ywGui::menuRequestViewDetails);
    // Several rows or a single folder get the counting text, and details are disabled because they
    // describe one file. The lower limit of 1 covers a selection in which no row counts as
    // complete.
    if (rows > 1 || !item->isFile()) {
        download->setText(tr("Download the %1 files and/or folders you have selected").arg(qMax(1, rows)));
        details->setEnabled(false);
    } else {
        download->setText(tr("Download \"%1\"").arg(item->name()));
        details->setEnabled(true);
    }
    if (item->isFile() && !item->isRevision()) {
        QAction *share = menu->addAction(item->isShared() ? tr("Unshare file") : tr("Share file"), this,
                                         &ywGui::menuRequestShare);
        // Sharing applies to the one current file, so the entry is disabled as soon as more rows
        // are selected.
        share->setEnabled(rows == 1);
        if (item->isShared())
            menu->addAction(tr("Copy public url"), this, &ywGui::menuRequestCopyPublicUrl);
    }
    QAction *all = menu->addAction(tr("Select all"), this, &ywGui::menuRequestSelectAll);
    // Offered only while something is left to select: with five rows in the folder and five
    // selected, the entry is disabled.
    all->setEnabled(rows < m_browserProxy->rowCount(ui->tableView->rootIndex()));
    menu->popup(ui->tableView->viewport()->mapToGlobal(pos + QPoint(0, 25)));
}

void ywGui::menuRequestViewDetails()
{
    const QModelIndex current = ui->tableView->currentIndex();
    treeItem *item = m_browserProxy ? m_browserProxy->getItem(current) : nullptr;
    if (item)
        launchFileDetailWindow(m_browserProxy->mapToSource(current).siblingAtColumn(0), item);
}

void ywGui::menuRequestSelectAll()
{
    ui->tableView->selectAll();
}

void ywGui::menuRequestCancelDownload()
{
    YLOG_DEBUG(logger(), "menuRequestCancelDownload");
}

void ywGui::menuRequestCopyPublicUrl()
{
    const QModelIndex current = ui->tableView->currentIndex();
    treeItem *item = m_browserProxy ? m_browserProxy->getItem(current) : nullptr;
    if (!item) {
        YLOG_ERROR(logger(), "menuRequestCopyPublicUrl invalid item");
        return;
    }
    // Folders and files without a public link leave the clipboard as it is.
    if (item->isFile() && !item->publicUrl().isEmpty())
        QGuiApplication::clipboard()->setText(publicAddress(item->publicUrl()));
}

void ywGui::menuRequestShare()
{
    const QModelIndex current = ui->tableView->currentIndex();
    treeItem *item = m_browserProxy ? m_browserProxy->getItem(current) : nullptr;
    if (!item) {
        YLOG_ERROR(logger(), "menuRequestShare invalid item");
        return;
    }
    const QModelIndex source = m_browserProxy->mapToSource(current).siblingAtColumn(0);
    if (item->isShared()) {
        // getShareRequestPrepare reads the item and index from these members, so they must be set
        // before the call. Unsharing goes out directly; sharing opens the window first, whose
        // shareFile signal leads to the same method.
        m_shareItem = item;
        m_shareIndex = source;
        getShareRequestPrepare(item->rootPath(), false);
    } else {
        shareDialogWindowLaunchRequested(source, item);
    }
}

void ywGui::on_startDownloadButton_clicked()
{
    menuRequestDirectDownload();
}

void ywGui::menuRequestDirectDownload()
{
    if (!m_treeModel)
        return;
    QModelIndexList list = selectedSourceRows();
    // Without a complete row selected, the row with the keyboard focus is taken.
    if (list.isEmpty() && ui->tableView->currentIndex().isValid())
        list << m_browserProxy->mapToSource(ui->tableView->currentIndex()).siblingAtColumn(0);
    if (list.isEmpty())
        return;
    treeItem *first = m_treeModel->getItem(list.first());
    // Results of a search can come from different folders and so share a name, which would make
    // them collide in one target folder. Two results called "a.txt" bring up the box, and no
    // download starts, not even for the other files.
    if (first && first->parentItem() && first->parentItem()->isSearchNode()) {
        QSet<QString> names;
        for (const QModelIndex &index : qAsConst(list)) {
            treeItem *item = m_treeModel->getItem(index);
            if (!item)
                continue;
            if (names.contains(item->name())) {
                prompt::Message box;
                box.icon = prompt::Icon::Warning;
                box.title = WhiteLabel::instance()->productNameShort();
                box.text = tr("You have chosen to download several files with the same name:\n\n%1\n").arg(item->name());
                box.informativeText = tr("You will have to download these separately and to a folder where no "
                                         "file with such a name exists");
                prompt::ask(box, this);
                return;
            }
            names.insert(item->name());
        }
    }
    YLOG_TRACE(logger(), "Launching download window");
    // Only a single entry asks for a parent path in the wizard; several entries are passed without
    // one.
    launchDownloadContinueWindow(list, list.size() <= 1);
}

// The download wizard.

void ywGui::launchDownloadContinueWindow(QModelIndexList indexlist, bool createParentpath)
{
    // One wizard at a time; a second request is ignored while the first is open.
    if (!m_treeModel || indexlist.isEmpty() || m_downloadWizard)
        return;
    auto *wizard = new ywDownloadWizardContinue(m_treeModel, indexlist, size(), this);
    m_downloadWizard = wizard;
    wizard->setMountPointList(m_mountpoints ? m_mountpoints->paths() : QStringList());
    if (createParentpath) {
        treeItem *item = m_treeModel->getItem(indexlist.first());
        // Only a folder gets the intermediate path, made from the last part of its own: "a/b/Docs"
        // gives "Docs".
        if (item && !item->isFile())
            wizard->forceIntermediatePath(item->rootPath().section(QLatin1Char('/'), -1));
    }
    wizard->startParser();
    connect(wizard, &ywDownloadWizardContinue::closedByUser, this, &ywGui::downloadContinueWindowClosedByUser);
    connect(wizard, &ywDownloadWizardContinue::download_job_started, this, &ywGui::download_job_started);
    lockForChild(true);
    wizard->show();
    wizard->raise();
    wizard->setFocus();
}

// Lifts the lock set at the launch. The wizard is the sender here, so it is deleted later, while
// clearing the pointer at once allows the next launch.
void ywGui::downloadContinueWindowClosedByUser(bool)
{
    lockForChild(false);
    if (m_downloadWizard) {
        m_downloadWizard->hide();
        m_downloadWizard->deleteLater();
        m_downloadWizard = nullptr;
    }
}

// File details and sharing. The details and share windows hook in here.

void ywGui::launchFileDetailWindow(QModelIndex index, treeItem *file)
{
    if (!file)
        return;
    YLOG_TRACE(logger(), "File details of %1", Log::escaped(file->rootPath()));
    openFileDetailDialog(index, file);
    // The signal is emitted even if openFileDetailDialog refused because a details window was
    // already open.
    emit fileDetailWindowRequested(index);
}

void ywGui::fileDetailWindowClosedByUser()
{
    m_fileDetailOpen = false;
    m_fileDetailDialog.clear(); // it deletes itself
    lockForChild(false);
    ui->tableView->setEnabled(true);
}

void ywGui::downloadRevisionRequest(QModelIndex index)
{
    // The lock of the details window is released first, because the wizard takes its own when it
    // opens.
    lockForChild(false);
    if (m_treeModel && m_treeModel->getItem(index))
        launchDownloadContinueWindow(QModelIndexList{index}, false);
    else
        YLOG_DEBUG(logger(), "Error getting item after revision request");
}

void ywGui::shareDialogWindowLaunchRequested(QModelIndex index, treeItem *item)
{
    // Checked before the members are set, so that a second request cannot replace the item of the
    // window already open.
    if (m_shareDialogOpen || !item)
        return;
    m_shareItem = item;
    m_shareIndex = index;
    m_shareDialogOpen = true;
    openShareDialog(item);
}

void ywGui::shareDialogWindowLaunchRequestedByFiledetailDialog(QModelIndex index, treeItem *item)
{
    // Sharing concerns the file and not one of its revisions. Item and index move to the parent
    // together so that they keep describing the same row.
    if (item && item->isRevision()) {
        item = item->parentItem();
        index = index.parent();
    }
    if (!item)
        return;
    if (!m_shareMap.contains(item->rootPath()))
        m_shareMap.insert(item->rootPath(), qMakePair(item, QPersistentModelIndex(index.siblingAtColumn(0))));
    shareDialogWindowLaunchRequested(index, item);
}

void ywGui::shareLinkClicked(int row)
{
    treeItem *folder = currentFolder();
    treeItem *item = folder ? folder->child(row) : nullptr;
    if (!item || !item->isFile() || item->isRevision())
        return;
    const QModelIndex index = m_treeModel->indexOf(item);
    // A shared file is unshared straight away, while one that is not shared yet goes through the
    // share window.
    if (item->isShared()) {
        m_shareItem = item;
        m_shareIndex = index;
        getShareRequestPrepare(item->rootPath(), false);
    } else {
        shareDialogWindowLaunchRequested(index, item);
    }
}

void ywGui::stopSharingRequested(QModelIndex index, treeItem *item)
{
    if (!item)
        return;
    if (item->isRevision()) {
        item = item->parentItem();
        index = index.parent();
    }
    // An entry in m_shareMap means that a request for this path has been recorded and not yet
    // completed, so another one is refused.
    if (!item || m_shareMap.contains(item->rootPath())) {
        YLOG_WARN(logger(), "double sharing request from filedetaildialog");
        return;
    }
    emit getShareRequest(item->rootPath(), false);
    m_shareItem = item;
    m_shareIndex = index.siblingAtColumn(0);
    getShareRequestPrepare(item->rootPath(), false);
}

void ywGui::getShareRequestPrepare(QString path, bool enable)
{
    if (!m_shareItem) {
        YLOG_TRACE(logger(), "Attempting to prepare for sharing, but no item...");
        return;
    }
    // Remembers which row the request belongs to, because the answer carries only the path. The
    // persistent index follows the row if the tree changes in the meantime.
    m_shareMap.insert(path, qMakePair(m_shareItem, QPersistentModelIndex(m_shareIndex)));
    sendShareRequest(path, enable);
}

// Switching on and off is the same request on the file's path and differs only in the mode. The
// answer arrives in the callback, which checks first that the window still exists.
void ywGui::sendShareRequest(const QString &path, bool enable)
{
    if (!Yftp::stub::isRunning())
        return;
    if (!m_yftp)
        m_yftp = Yftp::stub::create();
    Yftp::QStringHash query;
    query.insert(QStringLiteral("mode"), enable ? QStringLiteral("enableShare") : QStringLiteral("disableShare"));
    QPointer<ywGui> self(this);
    m_yftp->get_and_process(
        QLatin1Char('/') + path,
        [self, path](QByteArray body, Error err) {
            if (!self)
                return;
            if (err.code() != Error::NoError) {
                self->showNetworkError(err.message(), false);
                self->passShareReply(path, QString(), false, true);
                return;
            }
            QXmlStreamReader xml(body);
            // Skips to the first "file" element. atEnd() is also true after a parse error, so a
            // broken body ends the loop and leads to a default YWFile.
            while (!xml.atEnd() && !(xml.isStartElement() && xml.name() == QLatin1String("file")))
                xml.readNext();
            const YWFile file = xml.isStartElement() ? YWFile::fromFileElement(xml) : YWFile();
            self->gotShareInformation(path, file.publicSharePath, file.isPublic, false);
        },
        query);
}

// Applies the service's answer to the row and passes it on to the share window. The tree is
// changed only here, after the answer, not when the request is sent.
void ywGui::gotShareInformation(QString path, QString publicurl, bool isShared, bool error)
{
    if (!m_shareMap.contains(path)) {
        YLOG_ERROR(logger(), "erroror %1", Log::escaped(path));
        return;
    }
    if (error) {
        passShareReply(path, publicurl, isShared, error);
        return;
    }
    const QPersistentModelIndex index = m_shareMap.take(path).second;
    treeItem *item = m_treeModel ? m_treeModel->getItem(index) : nullptr;
    if (!item)
        return; // the row went meanwhile
    item->setShared(isShared);
    // Unsharing also clears the link, so that menuRequestCopyPublicUrl finds nothing to copy.
    item->setPublicUrl(isShared ? publicurl : QString());
    const QModelIndex cell = m_browserProxy->mapFromSource(m_treeModel->indexOf(item, treeModel::ColumnCount - 1));
    if (ui->tableView->itemDelegateForColumn(3)) {
        // An open editor is closed and opened again so that it is created anew from the changed
        // share state.
        ui->tableView->closePersistentEditor(cell);
        ui->tableView->openPersistentEditor(cell);
    }
    m_treeModel->updateIndex(m_treeModel->indexOf(item));
    m_treeModel->updateIndex(m_treeModel->indexOf(item, treeModel::ColumnCount - 1));
    // Cleared only if it is still this item; another file may have been chosen for sharing while
    // the answer was under way.
    if (m_shareItem == item)
        m_shareItem = nullptr;
    passShareReply(path, publicurl, isShared, error);
}

void ywGui::shareDialogWindowClosedByUser()
{
    m_shareDialogOpen = false;
    // A request already sent is not affected by this, because its item and index are held in
    // m_shareMap.
    m_shareItem = nullptr;
    closeShareDialog();
    lockForChild(false);
}

// Search.

void ywGui::search_searchResultReady(QList<YWFile *> files, bool ok, QString searchString)
{
    if (!ok) {
        // The list holds raw pointers that this slot must delete when it gives up early. Once they
        // have been passed to insertSearch it no longer deletes them.
        qDeleteAll(files);
        return;
    }
    if (!m_treeModel) {
        qDeleteAll(files);
        YLOG_DEBUG(logger(), "Missing tree in searchResultReady...");
        return;
    }
    treeItem *shown = currentFolder();
    if (shown && shown->isSearchNode()) {
        // An old search still on screen is dropped before the new one goes in, and the table
        // leaves its node first.
        ui->tableView->setRootIndex(QModelIndex());
        m_treeModel->setData(m_treeModel->indexOf(shown), QVariant(), Qt::CheckStateRole);
    }
    const int row = m_treeModel->insertSearch(files, searchString);
    treeItem *node = m_treeModel->topItem()->child(row);
    if (!node || !node->isSearchNode()) {
        YLOG_DEBUG(logger(), "Missing tree in searchResultReady... %1 %2", row, m_treeModel->rowCount());
        return;
    }
    // UniqueConnection prevents a second connection should the same node come back for a repeated
    // search; otherwise one wish for more results would call the slot twice.
    connect(node, &treeItem::searchMorePlease, this, &ywGui::search_extraSearchRequested, Qt::UniqueConnection);
    // The trail is cut back to the root crumb, so a search always sits directly below the top,
    // which b_BreadCrumbClicked relies on.
    while (m_crumbs.size() > 1)
        removeLastCrumb();
    addCrumb(node->title());
    m_crumbs.last()->setSearchMode(true);
    const QModelIndex index = m_treeModel->indexOf(node);
    updateListModel(node, index);
    m_treeModel->updateIndex(index);
    // The results may arrive while another page is showing; the Restore page is then brought
    // forward and its navigation button updated.
    if (ui->stackedWidget->currentIndex() != RestorePage) {
        if (YWMainWButton *restore = m_navButtons.value(RestorePage))
            restore->forceClickEvent();
        showPage(RestorePage);
    }
}

void ywGui::search_extraSearchRequested()
{
    auto *node = qobject_cast<treeItem *>(sender());
    if (!node) {
        YLOG_ERROR(logger(), "Could not find itemf for 'load more' search");
        return;
    }
    if (!node->isSearchNode()) {
        YLOG_ERROR(logger(), "Lazy search triggered for non searchresult %1 %2", Log::escaped(node->name()),
                   Log::escaped(node->rootPath()));
        return;
    }
    const QString query = node->searchText();
    // One further page per search text at a time. The entry is removed when the page returns, so
    // more can be requested after that.
    if (m_pendingSearches.contains(query))
        return;
    YLOG_DEBUG(logger(), "Lazy load triggered for %1", Log::escaped(query));
    m_pendingSearches.insert(query, node->rootPath());
    auto *parser = new searchResultParser;
    parser->query = query;
    // The next page begins where the last one ended: with 40 results already sent, first is 40.
    parser->first = node->searchResultsSent();
    parser->max = treeModel::SearchPageSize;
    parser->searchNode = node;
    QPointer<ywGui> self(this);
    // The lambda holds its own copy of the search text, so the answer can be matched even if the
    // node has gone by then.
    connect(parser, &searchResultParser::completedSearch, this,
            [self, query](QList<YWFile *> files, bool ok, QString message) {
                if (!self) {
                    qDeleteAll(files);
                    return;
                }
                if (!ok)
                    YLOG_DEBUG(logger(), "Further search page failed: %1", message);
                self->search_extraSearchResultReady(files, ok, query);
            });
    searchResultParser::start(parser);
}

// Adds a further page to its search node. The node is searched for again by its text, since the
// user may have closed the search while the page was loading.
void ywGui::search_extraSearchResultReady(QList<YWFile *> files, bool ok, QString searchString)
{
    if (!m_pendingSearches.contains(searchString)) {
        YLOG_ERROR(logger(), "Could not locate lazy search request on return...");
        qDeleteAll(files);
        return;
    }
    // Removed before the result is examined, so that a failed page can be requested again.
    m_pendingSearches.remove(searchString);
    treeItem *node = nullptr;
    if (m_treeModel) {
        treeItem *top = m_treeModel->topItem();
        for (int row = 0; row < top->childCount(); ++row) {
            treeItem *candidate = top->child(row);
            if (candidate->isSearchNode() && candidate->searchText() == searchString)
                node = candidate;
        }
    }
    if (!node || !ok) {
        qDeleteAll(files);
        return;
    }
    m_treeModel->appendSearchResults(node, files);
    // Only a search on screen needs this: the new rows have no share editors yet, and the node's
    // title is written to the crumb again.
    if (currentFolder() == node) {
        openShareEditors(node);
        if (!m_crumbs.isEmpty() && m_crumbs.last()->isSearchMode())
            m_crumbs.last()->setText(QStringLiteral("/ ") + node->title());
    }
}

// The download queues window.

void ywGui::showDownloadQueueWindow()
{
    // An existing window is reused and only raised; a new one is created on the first call and
    // after the last one was closed.
    if (!m_downloadQueueWindow) {
        m_downloadQueueWindow = new DownloadQueueWidget(m_downloadQueues);
        connect(m_downloadQueueWindow, &DownloadQueueWidget::closed, this, &ywGui::disconnect_downloadqueue_window);
    }
    m_downloadQueueWindow->show();
    m_downloadQueueWindow->raise();
}

void ywGui::disconnect_downloadqueue_window()
{
    if (m_downloadQueueWindow)
        disconnect(m_downloadQueueWindow, &DownloadQueueWidget::closed, this, &ywGui::disconnect_downloadqueue_window);
    // Forgetting the window makes the next call of showDownloadQueueWindow create a new one and
    // connect it again.
    m_downloadQueueWindow = nullptr;
}
