/*
 * Lists problems in a table whose first column holds buttons, made by the delegate as persistent
 * editors. The list window closes and reopens all of them whenever the model reports a change. A
 * signal mapper ties each button to its item id; a click looks the item up in the model and opens
 * a details window for that id. Retry travels back from there as a signal to the delegate, which
 * queues the call on the repair index. When the model reports an id as removed, a details window
 * for it closes itself.
 */
#include "transformerrorwidget.h"

#include "logging.h"
#include "transformindex.h"
#include "transformmodel.h"
#include "ui_transformerrordetailswidget.h"
#include "ui_transformerrorwidget.h"
#include "whitelabel.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalMapper>
#include <QTimer>

namespace {

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("transformerrorwidget");
    return l;
}

// Goes through close() rather than hide(), so the closeEvent() of the window runs and can emit its
// signal or schedule deletion.
void addCloseShortcut(QWidget *window)
{
    auto *close = new QAction(window);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(close, &QAction::triggered, window, &QWidget::close);
    window->addAction(close);
}

} // namespace

// ---- the delegate ----

transformmodelwidgetdelegate::transformmodelwidgetdelegate(transformmodel *model, QWidget *detailsParent)
    : m_model(model), m_detailsParent(detailsParent)
{
    // clicked() does not say which row it came from; the mapper adds the item id that
    // createEditor() registered for the button.
    m_mapper = new QSignalMapper(this);
    connect(m_mapper, &QSignalMapper::mappedInt, this, &transformmodelwidgetdelegate::viewDetailsClicked);
    if (model) {
        connect(model, &QAbstractItemModel::rowsInserted, this, &transformmodelwidgetdelegate::rowsInserted);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &transformmodelwidgetdelegate::rowsRemoved);
    }
}

QWidget *transformmodelwidgetdelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                                    const QModelIndex &index) const
{
    // Only the first column gets a button; other cells keep the editor of the base class.
    if (!index.isValid() || index.column() != 0 || !m_model)
        return QItemDelegate::createEditor(parent, option, index);
    // The cast is unchecked: it relies on the model storing a pointer of exactly this interface
    // type in its indexes.
    auto *item = static_cast<transformmodeliteminterface *>(index.internalPointer());
    auto *container = new QWidget(parent);
    auto *layout = new QHBoxLayout(container);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *button = new QPushButton(container);
    button->setText(item ? item->data(transformmodeliteminterface::ShortTextKey, Qt::DisplayRole).toString()
                         : QString());
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(button);
    if (item) {
        // The id is mapped, not the row number, since rows shift when others are inserted or
        // removed. The mapper drops the entry when the button is destroyed.
        m_mapper->setMapping(button, item->id());
        connect(button, &QPushButton::clicked, m_mapper, qOverload<>(&QSignalMapper::map));
    }
    return container;
}

void transformmodelwidgetdelegate::viewDetailsClicked(int id)
{
    // The item may have gone since the button was made, so the id is looked up before a window
    // opens.
    if (!m_model || !m_model->itemForId(id))
        return;
    // The window frees itself in its closeEvent(), so no pointer to it is kept here.
    auto *details = new transformerrordetailswidget(m_model, id, m_detailsParent);
    details->setWindowModality(Qt::WindowModal);
    connect(details, &transformerrordetailswidget::retry_clicked, this, &transformmodelwidgetdelegate::retryClicked);
    details->show();
    emit detailsShown(details);
}

void transformmodelwidgetdelegate::retryClicked(int id)
{
    if (!m_model)
        return;
    // Looked up afresh, because the details window holds only an id and the item may have
    // disappeared while it was open.
    transformmodeliteminterface *item = m_model->itemForId(id);
    if (!item || item->type() == transformmodeliteminterface::BlockRow)
        return;
    // Valid only after block rows have been turned away above; every other row type has to be a
    // transformmodelitem. A new type of another class needs its own check first.
    auto *repair = static_cast<transformmodelitem *>(item);
    // The local shared pointer keeps the index alive until the call has been queued.
    const std::shared_ptr<transforms::index> registry = transforms::index::instance();
    if (!registry)
        return;
    YLOG_INFO(logger(), "Retry of the name repairs asked for");
    // Queued, so the retry runs from the event loop of the thread the index lives in and the click
    // returns at once. The method is found by its name at run time: renaming it, or changing its
    // argument type, would fail here without a compile error.
    QMetaObject::invokeMethod(registry.get(), "retry", Qt::QueuedConnection,
                              Q_ARG(transforms::transform_ptr, repair->transform()));
}

void transformmodelwidgetdelegate::rowsInserted(const QModelIndex &, int, int)
{
    emit rowsChanged();
}

void transformmodelwidgetdelegate::rowsRemoved(const QModelIndex &, int, int)
{
    emit rowsChanged();
}

// ---- the list window ----

transformerrorwidget::transformerrorwidget(transformmodel *model, QWidget *parent)
    : QWidget(parent), m_ui(new Ui::transformerrorwidget), m_model(model)
{
    m_ui->setupUi(this);
    setWindowTitle(tr("Synchronization errors"));
    m_ui->tableView->setModel(model);
    m_ui->titleLabel->setText(
        tr("%1 has detected the following synchronization problems").arg(WhiteLabel::instance()->productName()));
    m_ui->tableView->setStyleSheet(QStringLiteral(
        "QPushButton { margin-left: 12px; margin-right: 12px; border: none; background-color: rgba(255,255,255,0);"
        " text-align: left; color: #9c61e8; text-decoration: underline; }"
        "QPushButton:hover { color: #9c61e8; }"
        "QPushButton:disabled { color: black; text-decoration: none; }"));
    // The null parent makes the details windows top-level windows of their own.
    m_delegate = new transformmodelwidgetdelegate(model, nullptr);
    // The view does not take ownership of an item delegate, so this window has to.
    m_delegate->setParent(this);
    connect(m_delegate, &transformmodelwidgetdelegate::rowsChanged, this, &transformerrorwidget::layoutchanged);
    m_ui->tableView->setItemDelegate(m_delegate);
    m_ui->tableView->verticalHeader()->hide();
    m_ui->tableView->horizontalHeader()->setStretchLastSection(true);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    m_ui->tableView->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    if (model) {
        connect(model, &QAbstractItemModel::layoutChanged, this, &transformerrorwidget::layoutchanged);
        connect(model, &QAbstractItemModel::modelReset, this, &transformerrorwidget::layoutchanged);
        connect(model, &transformmodel::removed_id, this, &transformerrorwidget::removed_id);
    }
    // The first buttons are opened once the event loop runs. With this window as context, the call
    // is dropped if the window is destroyed earlier.
    QTimer::singleShot(10, this, &transformerrorwidget::layoutchanged);
    addCloseShortcut(this);
    m_ui->tableView->setColumnWidth(0, 300);
}

transformerrorwidget::~transformerrorwidget() = default;

void transformerrorwidget::closeButtons()
{
    // Persistent indexes follow their rows as these move and turn invalid when a row is removed;
    // there is then no editor left to close through them.
    for (const QPersistentModelIndex &index : qAsConst(m_open)) {
        if (index.isValid())
            m_ui->tableView->closePersistentEditor(index);
    }
    m_open.clear();
}

void transformerrorwidget::layoutchanged()
{
    // Closing everything first makes the method repeatable: however many signals lead here for one
    // change, each row ends up with one button and one entry in m_open.
    closeButtons();
    if (!m_model)
        return;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row, 0);
        m_ui->tableView->openPersistentEditor(index);
        m_open.append(index);
    }
}

void transformerrorwidget::removed_id(int)
{
    // The row is gone or about to go: every button closes; the rows that stay
    // get theirs back right after.
    closeButtons();
    // Queued because the model may still contain the row at this moment, and reopening now would
    // give it a button again. The name is resolved at run time, so layoutchanged() must remain a
    // slot.
    QMetaObject::invokeMethod(this, "layoutchanged", Qt::QueuedConnection);
}

QList<QWidget *> transformerrorwidget::rowButtons() const
{
    QList<QWidget *> buttons;
    if (!m_model)
        return buttons;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        // A row whose button is not open yet, as before the first layoutchanged(), has no widget
        // and is skipped, so positions in the list need not equal row numbers.
        if (QWidget *w = m_ui->tableView->indexWidget(m_model->index(row, 0)))
            buttons.append(w->findChild<QPushButton *>());
    }
    return buttons;
}

void transformerrorwidget::changeEvent(QEvent *event)
{
    // Button texts are set once in createEditor(), so a new language reaches them only when the
    // buttons are built again.
    if (event->type() == QEvent::LanguageChange) {
        YLOG_DEBUG(logger(), "language change event");
        if (m_model)
            m_model->refreshLayout();
    }
    QWidget::changeEvent(event);
}

void transformerrorwidget::closeEvent(QCloseEvent *event)
{
    emit closed();
    QWidget::closeEvent(event);
}

// ---- the details window ----

transformerrordetailswidget::transformerrordetailswidget(transformmodel *model, int id, QWidget *parent)
    : QWidget(parent), m_ui(new Ui::transformerrordetailswidget), m_model(model), m_id(id)
{
    m_ui->setupUi(this);
    setWindowTitle(tr("Error details"));
    // Used only during construction: the labels get copies of the texts, and the window keeps just
    // the id.
    transformmodeliteminterface *item = model ? model->itemForId(id) : nullptr;
    // A missing item gives empty texts, so the path label then shows only the two quotes.
    auto text = [item](int key) {
        return item ? item->data(key, Qt::DisplayRole).toString() : QString();
    };
    m_ui->suggestion_label->setText(tr("Description:"));
    m_ui->suggestion_value->setText(text(transformmodeliteminterface::LongTextKey));
    m_ui->path_label->setText(tr("Path:"));
    m_ui->path_value->setText(QLatin1Char('"') + text(transformmodeliteminterface::PathKey) + QLatin1Char('"'));
    m_ui->error_label->setText(tr("Problem:"));
    m_ui->error_value->setText(text(transformmodeliteminterface::ShortTextKey));
    m_ui->pushButton->setText(tr("Retry"));
    if (model)
        connect(model, &transformmodel::removed_id, this, &transformerrordetailswidget::removed_id);
    addCloseShortcut(this);
    // retryClicked() ignores block rows and unknown ids, so no button is offered for them.
    if (!item || item->type() == transformmodeliteminterface::BlockRow)
        m_ui->pushButton->hide();
    // A long description wraps: the window grows to show all of it.
    const int wanted = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
    if (wanted > height())
        resize(width(), wanted);
}

transformerrordetailswidget::~transformerrordetailswidget() = default;

void transformerrordetailswidget::on_pushButton_clicked()
{
    // The window stays open after a retry; it closes when the model reports its id as removed.
    emit retry_clicked(m_id);
}

void transformerrordetailswidget::removed_id(int removed)
{
    // The signal arrives for other removed items too, hence the comparison.
    if (removed == m_id)
        close();
}

void transformerrordetailswidget::closeEvent(QCloseEvent *event)
{
    // Deferred, because close() can be called from removed_id() or the shortcut, while the window
    // is still running its own code.
    deleteLater();
    QWidget::closeEvent(event);
}
