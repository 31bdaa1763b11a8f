/*
 * Lists the download queues in a table and puts a button in the last cell of each row. The buttons
 * are persistent editors: the delegate makes one when the widget opens an editor, and a click
 * travels through a signal mapper, as the id of the queue, to the model. Inserted or removed rows,
 * and the model's own update and layout signals, lead to layoutchanged(), which closes the editors
 * and opens new ones for the current rows.
 */
#include "downloadqueuewidget.h"
#include "ui_downloadqueuewidget.h"

#include "downloadqueuemodel.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalMapper>

DownloadQueueWidgetButtonDelegate::DownloadQueueWidgetButtonDelegate(DownloadQueueModel *model)
    : QItemDelegate(nullptr), m_model(model), m_abortMapper(new QSignalMapper(this)), m_clearMapper(new QSignalMapper(this))
{
    connect(m_abortMapper, &QSignalMapper::mappedInt, this, &DownloadQueueWidgetButtonDelegate::abortClicked);
    connect(m_clearMapper, &QSignalMapper::mappedInt, this, &DownloadQueueWidgetButtonDelegate::clearClicked);
    if (m_model) {
        connect(m_model, &QAbstractItemModel::rowsInserted, this, &DownloadQueueWidgetButtonDelegate::rowsInserted);
        connect(m_model, &QAbstractItemModel::rowsRemoved, this, &DownloadQueueWidgetButtonDelegate::rowsRemoved);
    }
}

QWidget *DownloadQueueWidgetButtonDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                                         const QModelIndex &index) const
{
    // Only the last column gets a button; other cells, and a row the model does not know, go to
    // the base class.
    if (!index.isValid() || !m_model || index.column() != m_model->columnCount() - 1)
        return QItemDelegate::createEditor(parent, option, index);
    const DownloadQueueRow *row = m_model->rowAt(index.row());
    if (!row)
        return QItemDelegate::createEditor(parent, option, index);
    auto *container = new QWidget(parent);
    auto *layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *button = new QPushButton(container);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(button);
    // Files and bytes must both match: 3 of 3 files with 90 of 100 bytes still gets the abort
    // button, while an empty queue, 0 of 0, gets the clear button.
    if (row->completed.files == row->total.files && row->completed.bytes == row->total.bytes) {
        button->setText(tr("Clear"));
        button->setAccessibleName(tr("Clear"));
        connect(button, &QPushButton::clicked, m_clearMapper, qOverload<>(&QSignalMapper::map));
        // Maps to the queue's id, not its row number, which shifts when rows above it are removed.
        m_clearMapper->setMapping(button, row->id);
    } else {
        button->setText(m_model->isPaused() ? tr("Cannot abort download queue when paused") : tr("Abort"));
        button->setAccessibleName(button->text());
        connect(button, &QPushButton::clicked, m_abortMapper, qOverload<>(&QSignalMapper::map));
        m_abortMapper->setMapping(button, row->id);
    }
    return container;
}

void DownloadQueueWidgetButtonDelegate::abortClicked(int id)
{
    if (m_model)
        m_model->abortQueue(id);
}

void DownloadQueueWidgetButtonDelegate::clearClicked(int id)
{
    if (m_model)
        m_model->clearQueue(id);
}

void DownloadQueueWidgetButtonDelegate::rowsInserted(const QModelIndex &, int, int)
{
    emit rowsChanged();
}

void DownloadQueueWidgetButtonDelegate::rowsRemoved(const QModelIndex &, int, int)
{
    emit rowsChanged();
}

DownloadQueueWidget::DownloadQueueWidget(DownloadQueueModel *model, QWidget *parent)
    : QWidget(parent), ui(new Ui::DownloadQueueWidget), m_model(model), m_delegate(new DownloadQueueWidgetButtonDelegate(model))
{
    ui->setupUi(this);
    ui->tableView->setModel(m_model);
    ui->tableView->setStyleSheet(QStringLiteral(
        "QPushButton { border: none; background-color: rgba(255, 255, 255, 0); text-align: center; color: #0092b2;"
        " text-decoration: underline; }\nQPushButton:hover { color: #DB165E; }"));
    retranslate();
    // The view does not take ownership of its delegate, so the widget becomes its parent and
    // deletes it.
    m_delegate->setParent(this);
    connect(m_delegate, &DownloadQueueWidgetButtonDelegate::rowsChanged, this, &DownloadQueueWidget::layoutchanged,
            Qt::DirectConnection);
    if (m_model) {
        connect(m_model, &DownloadQueueModel::rows_updated, this, &DownloadQueueWidget::layoutchanged,
                Qt::DirectConnection);
        connect(m_model, &QAbstractItemModel::layoutChanged, this, &DownloadQueueWidget::layoutchanged,
                Qt::DirectConnection);
    }
    ui->tableView->setItemDelegate(m_delegate);
    ui->tableView->verticalHeader()->hide();
    QHeaderView *header = ui->tableView->horizontalHeader();
    header->setStretchLastSection(true);
    // Without a model the header has no sections, and the bound on count() keeps
    // setSectionResizeMode() from an invalid index.
    for (int c = 0; c < 5 && c < header->count(); ++c)
        header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
}

DownloadQueueWidget::~DownloadQueueWidget()
{
    // Frees only the form object; the widgets it points to are children of this one and go with
    // it.
    delete ui;
}

void DownloadQueueWidget::retranslate()
{
    setWindowTitle(tr("Download queues"));
    ui->descriptionLabel->setText(tr("Below is a list of all the downloads you have started."));
}

// Editors are rebuilt, not updated, because createEditor() fixes a button's text and action when
// it makes it; this is how a queue that has just completed turns from abort to clear.
void DownloadQueueWidget::layoutchanged()
{
    if (!m_model)
        return;
    const int action = m_model->columnCount() - 1;
    // The rows a button was opened for, whatever their number now.
    for (const int row : QSet<int>(m_rowsWithButton))
        ui->tableView->closePersistentEditor(m_model->index(row, action));
    m_rowsWithButton.clear();
    for (int row = 0; row < m_model->rowCount(); ++row) {
        m_rowsWithButton.insert(row);
        ui->tableView->openPersistentEditor(m_model->index(row, action));
    }
}

void DownloadQueueWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    layoutchanged();
}

void DownloadQueueWidget::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

void DownloadQueueWidget::closeEvent(QCloseEvent *event)
{
    // Sent while the widget still exists; deleteLater() destroys it once control is back in the
    // event loop, so a holder of the pointer must drop it on this signal.
    emit closed();
    event->accept();
    deleteLater();
}
