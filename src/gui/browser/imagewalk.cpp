/*
 * Finds the image to show before or after a given one by stepping through the rows of its folder
 * and testing each with isImageItem.
 */
#include "imagewalk.h"

#include "imageloader.h"
#include "treeitem.h"
#include "treemodel.h"

namespace imagewalk {

QString imageKey(const treeItem *item)
{
    if (!item)
        return QString();
    return !item->absolutePath().isEmpty() ? item->absolutePath() : item->rootPath();
}

bool isImageItem(const treeItem *item)
{
    return item && item->isFile() && !item->isRevision() && !item->isDotDot()
           && ImageLoader::isImageFile(item->name());
}

QModelIndex neighbour(const treeModel *model, const QModelIndex &current, bool forward)
{
    if (!model || !current.isValid())
        return QModelIndex();
    const QModelIndex start = current.siblingAtColumn(0);
    const QModelIndex parent = start.parent();
    const int rows = model->rowCount(parent);
    if (rows <= 0)
        return start;
    // Every sibling once at most, then back at the start.
    int row = start.row();
    // At most rows - 1 steps, so the start row is not tested again. With 4 rows, going back from
    // row 0 visits 3, 2, 1; adding rows keeps the remainder from turning negative.
    for (int step = 1; step < rows; ++step) {
        row = forward ? (row + 1) % rows : (row - 1 + rows) % rows;
        const QModelIndex at = model->index(row, 0, parent);
        if (isImageItem(model->getItem(at)))
            return at;
    }
    return start;
}

} // namespace imagewalk
