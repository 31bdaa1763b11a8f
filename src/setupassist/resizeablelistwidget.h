#pragma once

#include <QListWidget>

// A list that asks for exactly the room of its rows: as wide as its first
// column's rows and as high as its first row times the number of rows, with
// the spacing between the rows and its own frame, so that no row is cut off.
class ResizeableListWidget : public QListWidget
{
    Q_OBJECT

public:
    explicit ResizeableListWidget(QWidget *parent = nullptr);
    QSize sizeHint() const override;
};
