#pragma once

#include <QModelIndex>

class treeItem;
class treeModel;

// The image walk of the file details window and the full-screen viewer:
// the next or previous image file among the siblings of a file.
namespace imagewalk {

// The key an item's images are loaded by: its own server path when the
// listing gave one, else the path the tree builds.
QString imageKey(const treeItem *item);

// Whether the item is a stored file (not a revision) whose name marks an image.
bool isImageItem(const treeItem *item);

// The next (forward) or previous image among current's siblings, column 0,
// going round past the end (or the start) of the folder; the ".." row and
// files that are no images are passed over. current itself when the folder
// holds no other image, an invalid index when current is invalid.
QModelIndex neighbour(const treeModel *model, const QModelIndex &current, bool forward);

} // namespace imagewalk
