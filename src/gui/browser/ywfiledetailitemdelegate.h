#pragma once

#include <QItemDelegate>
#include <QPointer>

class ywModelFilterProxy;

// The buttons of a revision row in the file details window: "Download" and
// "Share" (or "Unshare" while the file is shared), built as the persistent
// editor of column 3. A click reports the row.
class ywFileDetailItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    static constexpr int ButtonColumn = 3;

    explicit ywFileDetailItemDelegate(ywModelFilterProxy *proxy, QObject *parent = nullptr);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    // The buttons draw themselves; the row's own text stays away from them.
    void setEditorData(QWidget *, const QModelIndex &) const override {}
    void setModelData(QWidget *, QAbstractItemModel *, const QModelIndex &) const override {}

signals:
    void buttonClicked(int row);
    void shareClicked(int row);

private:
    QPointer<ywModelFilterProxy> m_proxy;
};
