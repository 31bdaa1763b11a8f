/*
 * Builds the buttons of a revision row as one small widget when the view asks for an editor in the
 * button column, and leaves other cells to the base class. The second button's label depends on
 * whether the file owning the revision is shared, looked up through the proxy. A click leaves as a
 * signal carrying the row.
 */
#include "ywfiledetailitemdelegate.h"

#include "treeitem.h"
#include "ywmodelfilterproxy.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace {

QPushButton *linkButton(const QString &text, const QString &name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setStyleSheet(QStringLiteral("padding:2px;"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

} // namespace

ywFileDetailItemDelegate::ywFileDetailItemDelegate(ywModelFilterProxy *proxy, QObject *parent)
    : QItemDelegate(parent), m_proxy(proxy)
{
}

QWidget *ywFileDetailItemDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                                const QModelIndex &index) const
{
    if (!index.isValid() || index.column() != ButtonColumn)
        return QItemDelegate::createEditor(parent, option, index);
    // The revision's parent item is its file, which holds the share state; with no proxy, item or
    // parent the label is "Share".
    const treeItem *revision = m_proxy ? m_proxy->getItem(index) : nullptr;
    const treeItem *file = revision ? revision->parentItem() : nullptr;
    const bool shared = file && file->isShared();

    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("revisionButtons"));
    auto *layout = new QHBoxLayout(box);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    QPushButton *download = linkButton(tr("Download"), QStringLiteral("downloadButton"), box);
    QPushButton *share = linkButton(shared ? tr("Unshare") : tr("Share"), QStringLiteral("shareButton"), box);
    layout->addWidget(download);
    layout->addWidget(share);
    // Taken by value, so a click reports the row this editor was built for.
    const int row = index.row();
    // createEditor is const but emitting a signal is not, hence the cast.
    auto *self = const_cast<ywFileDetailItemDelegate *>(this);
    connect(download, &QPushButton::clicked, self, [self, row] { emit self->buttonClicked(row); });
    connect(share, &QPushButton::clicked, self, [self, row] { emit self->shareClicked(row); });
    return box;
}
