#pragma once

#include "ywlisting.h"

#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace Ui {
class searchButton;
}

// The search field's line edit: tells about focus and the Return key.
class focusLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit focusLineEdit(QWidget *parent = nullptr) : QLineEdit(parent) {}

signals:
    void focussed(bool hasFocus);
    void returnKeyPressed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
};

// A red cross, drawn over the search field while a search runs.
class overlayButton : public QWidget
{
    Q_OBJECT

public:
    explicit overlayButton(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The search box at the end of the navigation bar: Return searches the
// stored files by name on a thread of its own, dots run while it does, and
// the result goes to the Restore page; a failed search shows a warning.
class searchButton : public QWidget
{
    Q_OBJECT

public:
    explicit searchButton(QWidget *parent = nullptr);
    ~searchButton() override;

    focusLineEdit *field() const;
    overlayButton *overlay() const { return m_overlay; }
    bool isSearching() const { return m_searching; }
    QString lastSearch() const { return m_lastSearch; }
    QString placeholder() const { return m_placeholder; }
    void retranslate();

signals:
    void gotoSearch(QString search);
    void searchResultNeedsPresentation(QList<YWFile *> files, bool ok, QString searchString);

public slots:
    void searchRemoved(QString text);
    void gotSearchResult(QList<YWFile *> files, bool ok, QString resultMessage);
    void returnKeyPressed();
    void clearTimerExpired();
    void abortClearTimer();
    void focused(bool on);
    void on_searchBox_textChanged(QString text);
    void searchTimerExpiration();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeOverlay();

    Ui::searchButton *ui;
    QString m_currentText;
    QString m_placeholder;
    QTimer m_clearTimer;
    int m_dots = 0;
    QTimer m_dotsTimer;
    bool m_searching = false;
    QString m_lastSearch;
    overlayButton *m_overlay = nullptr;
};
