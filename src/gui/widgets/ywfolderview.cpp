/*
 * Lets folders be dropped onto a list view. Drags that carry URLs are accepted while they move;
 * only the drop looks at the write lock and at what the URLs point to, then emits pathDropped once
 * per existing local folder.
 */
#include "ywfolderview.h"

#include "applicationstate.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

namespace {

bool carriesUrls(const QMimeData *data)
{
    return data && data->hasFormat(QStringLiteral("text/uri-list")) && data->hasUrls();
}

} // namespace

ywFolderView::ywFolderView(QWidget *parent)
    : QListView(parent)
{
    setAcceptDrops(true);
}

void ywFolderView::dragEnterEvent(QDragEnterEvent *event)
{
    if (carriesUrls(event->mimeData()))
        event->acceptProposedAction();
}

void ywFolderView::dragMoveEvent(QDragMoveEvent *event)
{
    // The list's own move handling would refuse a drop between its rows.
    if (carriesUrls(event->mimeData()))
        event->acceptProposedAction();
}

void ywFolderView::dropEvent(QDropEvent *event)
{
    // Tested before the content, so while locked a drop emits write_locked() whatever it carries.
    if (Yelvo::ApplicationState::isWriteLocked()) {
        emit write_locked();
        return;
    }
    const QMimeData *data = event->mimeData();
    if (!carriesUrls(data))
        return;
    for (const QUrl &url : data->urls()) {
        // Empty for a URL that isn't a local file; the check below drops it. With the minimum of
        // four characters "/ab/" becomes "/ab", while "/a/" keeps its slash.
        QString path = url.toLocalFile();
        // A root such as "/" keeps its only character.
        if (path.size() >= 4 && path.endsWith(QLatin1Char('/')))
            path.chop(1);
        const QFileInfo info(path);
        if (!path.isEmpty() && info.exists() && info.isDir())
            emit pathDropped(path);
    }
    event->acceptProposedAction();
}

void ywFolderView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The base handler isn't called, so a double click neither starts editing nor emits the view's
    // own doubleClicked().
    event->accept();
    emit doubleClickedManually();
}
