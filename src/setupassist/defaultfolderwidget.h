#pragma once

#include "error.h"

#include <QFutureWatcher>
#include <QString>
#include <QWidget>

#include <memory>

namespace Ui {
class defaultfolderwidget;
}

// One row of the default backup folders: a check box (checked at first) with
// the folder's name and, once counted in the background, its total size.
class defaultfolderwidget : public QWidget
{
    Q_OBJECT

public:
    struct CountResult
    {
        qint64 files = 0;
        qint64 bytes = 0;
        Error error;
    };

    defaultfolderwidget(const QString &product, const QString &name, const QString &path, QWidget *parent = nullptr);
    ~defaultfolderwidget() override;

    bool isChecked() const;
    void setChecked(bool checked);
    QString name() const { return m_name; }
    QString path() const { return m_path; }
    bool counted() const { return m_counted; }
    CountResult result() const { return m_result; }

    // Walks the folder breadth first; hidden entries and links are left out,
    // unreadable folders list nothing. Runs on a pool thread.
    static CountResult count_folder(const QString &path);
    QString label_text() const;

private:
    void on_count_finished();

    CountResult m_result;
    QString m_name;
    QString m_path;
    bool m_counted = false;
    QFutureWatcher<CountResult> m_watcher;
    std::unique_ptr<Ui::defaultfolderwidget> form;
};
