#pragma once

#include <QItemDelegate>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWidget>

#include <memory>

class QSignalMapper;
class transformmodel;

namespace Ui {
class transformerrorwidget;
class transformerrordetailswidget;
}

// Puts a link-styled button naming the problem into the first cell of each
// row; a click opens the problem's details window, whose Retry asks the
// name-repair index for a retry pass.
class transformmodelwidgetdelegate : public QItemDelegate
{
    Q_OBJECT
public:
    transformmodelwidgetdelegate(transformmodel *model, QWidget *detailsParent = nullptr);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;

signals:
    void rowsChanged();
    // A details window opened (for the window's owner and the tests).
    void detailsShown(QWidget *window);

public slots:
    void viewDetailsClicked(int id);
    void retryClicked(int id);
    void rowsInserted(const QModelIndex &parent, int first, int last);
    void rowsRemoved(const QModelIndex &parent, int first, int last);

private:
    QPointer<transformmodel> m_model;
    QWidget *m_detailsParent = nullptr;
    QSignalMapper *m_mapper = nullptr;
};

// The sync folder's problems: one row per problem, its button and its path.
class transformerrorwidget : public QWidget
{
    Q_OBJECT
public:
    explicit transformerrorwidget(transformmodel *model, QWidget *parent = nullptr);
    ~transformerrorwidget() override;

    transformmodelwidgetdelegate *delegate() const { return m_delegate; }
    // The row buttons now shown, in row order.
    QList<QWidget *> rowButtons() const;

signals:
    void closed();

public slots:
    void layoutchanged();
    void removed_id(int id);

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void closeButtons();

    std::unique_ptr<Ui::transformerrorwidget> m_ui;
    QPointer<transformmodel> m_model;
    transformmodelwidgetdelegate *m_delegate = nullptr;
    QList<QPersistentModelIndex> m_open;
};

// One problem: what it is, where, what it means, and Retry for a name repair.
class transformerrordetailswidget : public QWidget
{
    Q_OBJECT
public:
    transformerrordetailswidget(transformmodel *model, int id, QWidget *parent = nullptr);
    ~transformerrordetailswidget() override;

    int id() const { return m_id; }

signals:
    void retry_clicked(int id);

public slots:
    void on_pushButton_clicked();
    void removed_id(int removed);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    std::unique_ptr<Ui::transformerrordetailswidget> m_ui;
    QPointer<transformmodel> m_model;
    int m_id = 0;
};
