#pragma once

#include <QComboBox>
#include <QSlider>

// A combo box and a slider that leave the mouse wheel to the page around
// them, so that scrolling a page never changes a setting by the way.
class yComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit yComboBox(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};

class ySlider : public QSlider
{
    Q_OBJECT

public:
    explicit ySlider(QWidget *parent = nullptr);
    explicit ySlider(Qt::Orientation orientation, QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};
