/*
 * Runs the search box: Return starts a search, the field is locked while it runs, and
 * gotSearchResult unlocks it and passes the files on. The placeholder is ordinary text in the
 * field, put in and taken out by the focus and clear-timer slots, which is why methods compare the
 * text against it. m_searching lets one search run at a time, and m_lastSearch is both the text
 * restored after the running dots and the guard against repeating a query.
 */
#include "searchbutton.h"
#include "ui_searchbutton.h"

#include "prompt.h"
#include "searchresultparser.h"
#include "whitelabel.h"
#include "ywmimetypes.h"

#include <QDebug>
#include <QKeyEvent>
#include <QPainter>
#include <QThread>

// Return is accepted here and does not reach QLineEdit, so that class's own returnPressed signal
// stays silent. The keypad's Enter has another key code and takes the ordinary path.
void focusLineEdit::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return) {
        emit returnKeyPressed();
        event->accept();
        return;
    }
    event->ignore();
    QLineEdit::keyPressEvent(event);
}

void focusLineEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    emit focussed(true);
}

void focusLineEdit::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    emit focussed(false);
}

overlayButton::overlayButton(QWidget *parent) : QWidget(parent) {}

void overlayButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::red));
    const int w = width();
    const int h = height();
    // The cross leaves an eighth of the size free on each side: in a 16-pixel square it runs from
    // 2 to 14.
    painter.drawLine(w / 8, h / 8, 7 * w / 8, 7 * h / 8);
    painter.drawLine(w / 8, 7 * h / 8, 7 * w / 8, h / 8);
}

searchButton::searchButton(QWidget *parent) : QWidget(parent), ui(new Ui::searchButton)
{
    initBrowserResources();
    // setupUi also connects on_searchBox_textChanged by name, so a setText that changes the text
    // stops the clear timer.
    ui->setupUi(this);
    ui->searchBox->setFocusPolicy(Qt::ClickFocus);
    m_placeholder = tr("Search");
    ui->searchBox->setText(m_placeholder);
    connect(ui->searchBox, &focusLineEdit::focussed, this, &searchButton::focused);
    connect(&m_clearTimer, &QTimer::timeout, this, &searchButton::clearTimerExpired);
    connect(ui->searchBox, &focusLineEdit::returnKeyPressed, this, &searchButton::returnKeyPressed);
    connect(&m_dotsTimer, &QTimer::timeout, this, &searchButton::searchTimerExpiration);
    m_dotsTimer.setInterval(250);
    m_dotsTimer.setSingleShot(false);
    m_dots = 0;
    ui->searchBox->setCursorPosition(0);
    // The cross lies over the field's right end while a search runs; it
    // takes no clicks.
    m_overlay = new overlayButton(this);
    QPalette palette(Qt::transparent);
    m_overlay->setPalette(palette);
    m_overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_overlay->hide();
    placeOverlay();
}

searchButton::~searchButton()
{
    delete ui;
}

focusLineEdit *searchButton::field() const
{
    return ui->searchBox;
}

void searchButton::retranslate()
{
    // While a search runs the field holds the query with its dots, which the placeholder must not
    // overwrite.
    if (m_searching)
        return;
    m_placeholder = tr("Search");
    ui->searchBox->setText(m_placeholder);
}

// Forgetting the text lets the same query be searched again, since returnKeyPressed ignores one
// equal to m_lastSearch.
void searchButton::searchRemoved(QString text)
{
    if (text == m_lastSearch)
        m_lastSearch.clear();
}

void searchButton::clearTimerExpired()
{
    if (m_clearTimer.isActive())
        m_clearTimer.start();
    // The timer repeats by default. Changing the empty field to the placeholder emits textChanged,
    // whose slot stops it.
    ui->searchBox->setText(m_placeholder);
}

void searchButton::abortClearTimer()
{
    m_clearTimer.stop();
}

void searchButton::focused(bool on)
{
    m_clearTimer.stop();
    if (on) {
        if (ui->searchBox->text() == m_placeholder) {
            ui->searchBox->clear();
            ui->searchBox->setCursorPosition(0);
        }
    } else if (ui->searchBox->text().isEmpty()) {
        // The placeholder comes back after 50 ms unless the field regains focus or its text
        // changes first.
        m_clearTimer.start(50);
    }
}

void searchButton::on_searchBox_textChanged(QString)
{
    m_clearTimer.stop();
}

void searchButton::returnKeyPressed()
{
    const QString text = ui->searchBox->text();
    ui->searchBox->clearFocus();
    if (text == m_placeholder)
        return;
    m_currentText = text;
    if (text.isEmpty()) {
        m_clearTimer.start(50);
        return;
    }
    if (m_searching) {
        qDebug() << "Already searching" << m_lastSearch;
        return;
    }
    if (text == m_lastSearch) {
        qDebug() << "Same search....";
        return;
    }
    m_searching = true;
    m_lastSearch = text;
    auto *parser = new searchResultParser;
    parser->first = 0;
    parser->max = 100;
    parser->query = text;
    // Connected before the start, so that a quick result is not missed.
    connect(parser, &searchResultParser::completedSearch, this, &searchButton::gotSearchResult);
    searchResultParser::start(parser);
    ui->searchBox->setEnabled(false);
    m_dotsTimer.start();
    placeOverlay();
    m_overlay->show();
    m_overlay->raise();
}

void searchButton::searchTimerExpiration()
{
    // Five ticks add a dot each and the sixth goes back to the bare query, so at 250 ms a tick one
    // cycle lasts 1.5 seconds.
    if (m_dots < 5) {
        ui->searchBox->setText(ui->searchBox->text() + QLatin1Char('.'));
        ++m_dots;
    } else {
        ui->searchBox->setText(m_lastSearch);
        m_dots = 0;
    }
}

void searchButton::gotSearchResult(QList<YWFile *> files, bool ok, QString resultMessage)
{
    ui->searchBox->setEnabled(true);
    m_searching = false;
    m_overlay->hide();
    // On success the file objects go out with the signal; on failure nobody receives them, so they
    // are freed here.
    if (ok)
        emit searchResultNeedsPresentation(files, ok, m_lastSearch);
    else
        qDeleteAll(files);
    m_dotsTimer.stop();
    ui->searchBox->setText(m_lastSearch);
    m_dots = 0;
    if (!ok) {
        prompt::Message message;
        message.icon = prompt::Icon::Warning;
        message.title = WhiteLabel::instance()->productNameShort();
        message.text = tr("Error...");
        message.informativeText = resultMessage;
        prompt::ask(message);
    }
}

void searchButton::placeOverlay()
{
    // A square at the field's right end.
    const QRect field = ui->searchBox->geometry();
    // A field 200 wide and 24 high at the origin gives a side of 18 and puts the square at x 178,
    // y 3.
    const int side = qMax(8, field.height() - 6);
    m_overlay->setGeometry(field.right() - side - 3, field.top() + (field.height() - side) / 2, side, side);
}

void searchButton::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlay();
    event->accept();
}
