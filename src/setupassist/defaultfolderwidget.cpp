/*
 * Shows a check box row straight away and fills in its size later. The constructor connects the
 * finished handler before it hands the watcher its future, so a count that ends at once is still
 * reported. The count runs as a static function on a copy of the path and shares no state with the
 * widget. Its sum is stored and the label rebuilt on the row's own thread.
 */
#include "defaultfolderwidget.h"

#include "setupcss.h"
#include "ui_defaultfolderwidget.h"
#include "utils.h"

#include <QDir>
#include <QFileInfo>
#include <QQueue>
#include <QtConcurrent>

defaultfolderwidget::defaultfolderwidget(const QString &product, const QString &name, const QString &path,
                                         QWidget *parent)
    : QWidget(parent), m_name(name), m_path(path), form(std::make_unique<Ui::defaultfolderwidget>())
{
    form->setupUi(this);
    form->checkbox->setText(label_text());
    form->checkbox->setChecked(true);
    form->checkbox->setStyleSheet(setup_css::checkbox_css(product));
    // Direct: the watcher lives on this row's thread and reports there.
    connect(&m_watcher, &QFutureWatcher<CountResult>::finished, this, &defaultfolderwidget::on_count_finished,
            Qt::DirectConnection);
    // QtConcurrent runs it on the global thread pool.
    m_watcher.setFuture(QtConcurrent::mapped(QStringList{path}, &defaultfolderwidget::count_folder));
}

defaultfolderwidget::~defaultfolderwidget()
{
    // The count itself goes on; its result is dropped.
    m_watcher.disconnect(this);
}

bool defaultfolderwidget::isChecked() const
{
    return form->checkbox->isChecked();
}

void defaultfolderwidget::setChecked(bool checked)
{
    form->checkbox->setChecked(checked);
}

defaultfolderwidget::CountResult defaultfolderwidget::count_folder(const QString &path)
{
    CountResult result;
    if (path.isEmpty())
        return result; // QDir would list the process's current folder
    QQueue<QString> queue;
    queue.enqueue(path);
    // NoSymLinks keeps a link to a parent folder from sending the walk round in circles, and
    // NoDotAndDotDot does the same for the two dot entries.
    const QDir::Filters filters = QDir::Dirs | QDir::Files | QDir::Drives | QDir::NoSymLinks | QDir::System
                                  | QDir::NoDotAndDotDot;
    while (!queue.isEmpty()) {
        const QFileInfoList entries = QDir(queue.dequeue()).entryInfoList(filters, QDir::Unsorted);
        for (const QFileInfo &entry : entries) {
            // A folder itself adds nothing: a 10-byte file beside a subfolder holding a 5-byte
            // file gives 2 files and 15 bytes.
            if (entry.isDir()) {
                queue.enqueue(entry.absoluteFilePath());
            } else if (entry.isFile()) {
                ++result.files;
                result.bytes += entry.size();
            }
        }
    }
    return result;
}

QString defaultfolderwidget::label_text() const
{
    if (m_counted)
        return QStringLiteral("%1 - %2").arg(m_name, format_size(m_result.bytes));
    return tr("%1 - calculating size").arg(m_name);
}

void defaultfolderwidget::on_count_finished()
{
    const QFuture<CountResult> future = m_watcher.future();
    // Without a result the zeros in m_result stay, and the row still leaves its calculating text.
    if (future.resultCount() > 0)
        m_result = future.resultAt(0);
    // Set before label_text runs, which chooses its wording by this flag.
    m_counted = true;
    form->checkbox->setText(label_text());
}
