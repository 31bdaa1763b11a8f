#include "uploaderrorwidget.h"

#include "ui_uploaderrorwidget.h"
#include "uploaderrormodel.h"

#include <QCloseEvent>
#include <QHeaderView>

UploadErrorWidget::UploadErrorWidget(int mountpoint, UploadErrorModel *model, QWidget *parent)
    : QWidget(parent), m_ui(new Ui::UploadErrorWidget), m_model(model), m_mountpoint(mountpoint)
{
    m_ui->setupUi(this);
    setWindowTitle(tr("Upload errors"));
    m_ui->tableView->setModel(model);
    m_ui->tableView->verticalHeader()->hide();
    m_ui->tableView->horizontalHeader()->setStretchLastSection(true);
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
