#pragma once

// The account-warning pop-up: a small frameless window at the bottom right
// of the screen, with an arrow pointing at the tray, that tells the user in a
// title and a body what is wrong with the account and offers one button that
// opens the right web page. It reports every way of going away through
// closed(), which the warning station takes as a dismissal.

#include "error.h"
#include "warningservices.h"
#include "yftptypes.h"

#include <QHash>
#include <QPoint>
#include <QUrl>
#include <QWidget>

#include <memory>

namespace Ui {
class notificationwidget;
}

// The brand's style sheets of the pop-up's action button, title and body.
QString brandButtonStyleSheet();
QString brandTitleStyleSheet();
QString brandBodyStyleSheet();

class notificationwidget : public QWidget
{
    Q_OBJECT

public:
    // The texts of a lock code: title, body, action button.
    struct Texts
    {
        QString title;
        QString body;
        QString button;
    };
    static Texts textsFor(const Error &error, const QString &email, qint64 usage);
    // The address the action button opens for a lock code with this link
    // set; empty when there is none (not even the brand's billing page).
    static QUrl addressFor(const Error &error, const warnings::Links &links);
    // Where the window goes on an available screen area (only its size is
    // used, as from the origin of the desktop), and the Bottom arrow's
    // offset for the tray's centre.
    static QPoint placement(const QRect &available, const QSize &window, const QPoint &trayCentre, int *arrowOffset);

    notificationwidget(Error error, Yftp::User user, warnings::Services services = warnings::Services(),
                       QWidget *parent = nullptr);
    ~notificationwidget() override;

    void reposition();
    bool isPlaced() const { return m_placed; }
    bool isDragging() const { return m_dragging; }
    Error error() const { return m_error; }
    Ui::notificationwidget *form() const { return m_ui.get(); }
    // The position reposition() computed last.
    QPoint computedPosition() const { return m_position; }

signals:
    void closed();

public slots:
    void on_closeButton_clicked();

private slots:
    void on_updateButton_clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void settle();
    void fitToContents();

    Error m_error;
    Yftp::User m_user;
    warnings::Services m_services;
    bool m_dragging = false;
    QPoint m_pressPosition;
    bool m_placed = false;
    bool m_broughtToFront = false;
    QPoint m_position;
    QHash<int, QWidget *> m_arrows;
    std::unique_ptr<Ui::notificationwidget> m_ui;
};
