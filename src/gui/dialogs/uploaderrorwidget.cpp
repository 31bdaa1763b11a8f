/*
 * Shows the upload error model in a table through a proxy that changes only the item flags, and
 * passes a press of the retry button on to the model as one request for all errors. The mount
 * point is merely stored for the caller and does not filter the rows. Closing the window emits
 * closed() before the base class handles the event.
 */
#include "uploaderrorwidget.h"

#include "ui_uploaderrorwidget.h"
#include "uploaderrormodel.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QIdentityProxyModel>

namespace {

// The rows as the list shows them: enabled and selectable, so that they are
// drawn as text to read and can be copied from.
class ReadableRows : public QIdentityProxyModel
{
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    // Adds to the flags of the source model and removes none; the invalid index keeps what the
    // base class gives.
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags f = QIdentityProxyModel::flags(index);
        if (index.isValid())
            f |= Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        return f;
    }
};

} // namespace

UploadErrorWidget::UploadErrorWidget(int mountpoint, UploadErrorModel *model, QWidget *parent)
    : QWidget(parent), m_ui(new Ui::UploadErrorWidget), m_model(model), m_mountpoint(mountpoint)
{
    m_ui->setupUi(this);
    setWindowTitle(tr("Upload errors"));
    auto *rows = new ReadableRows(this);
    // The table sees only the proxy, while retries go straight to the source model.
    rows->setSourceModel(model);
    m_ui->tableView->setModel(rows);
    m_ui->tableView->verticalHeader()->hide();
    QHeaderView *header = m_ui->tableView->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The path is the column to read: it takes the room the others leave.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow the call above, which sets the mode of all sections and would undo this one.
    header->setSectionResizeMode(UploadErrorModel::PathColumn, QHeaderView::Stretch);
    m_ui->label->setText(tr("All upload errors are listed below. They will be retried automatically, but you can "
                            "also trigger a manual retry by pressing the 'retry' button"));
    m_ui->retry->setText(tr("Retry"));
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &UploadErrorWidget::timeout);
}

UploadErrorWidget::~UploadErrorWidget() = default;

void UploadErrorWidget::on_retry_clicked()
{
    if (m_model)
        m_model->retryAll();
    m_ui->retry->setEnabled(false);
    m_retryTimer.start();
}

void UploadErrorWidget::timeout()
{
    m_ui->retry->setEnabled(true);
}

void UploadErrorWidget::closeEvent(QCloseEvent *event)
{
    emit closed();
    QWidget::closeEvent(event);
}
