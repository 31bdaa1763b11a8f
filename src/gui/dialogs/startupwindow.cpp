/*
 * Shows one start-up state at a time and spaces out the changes. A request goes into m_requested,
 * while m_shown names the state whose texts are on screen; timeout() copies the first to the
 * second, either at once or when the single-shot timer fires. There is only one slot for a waiting
 * request, so a newer one replaces it. Reaching the done state leads to end(), which sets m_ending
 * for good, hides the window and deletes it later.
 */
#include "startupwindow.h"
#include "ui_startupwindow.h"

#include "clock.h"
#include "dialogtexts.h"
#include "logging.h"
#include "whitelabel.h"

#include <QEvent>
#include <QTimer>

#include <cmath>

namespace {

const char *const Context = "StartupWindow";

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SUW");
    return l;
}

constexpr int kPanelWidth = 640;
constexpr int kPanelHeight = 400;
constexpr int kDone = int(StartupMode::Done);
constexpr int kPaused = int(StartupMode::Paused);

QString text(const char *source)
{
    return dialog_text(Context, source);
}

QString productName()
{
    return WhiteLabel::instance()->productName();
}

} // namespace

StartupWindow::StartupWindow(QSize size, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::StartupWindow>())
{
    ui->setupUi(this);
    ui->failframe->setAttribute(Qt::WA_StyledBackground);
    ui->mainFrame->setAttribute(Qt::WA_StyledBackground);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    // A coarse timer may fire a little early, and timeout() does not check the elapsed time
    // itself.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &StartupWindow::timeout);

    // The panel in the middle; a window smaller than the panel leaves no margin.
    const int sideMargin = std::max(0, int(std::lround((size.width() - kPanelWidth) / 2.0)));
    // For a window of 1000 by 600 the margins are 180 at the sides and 100 above and below.
    const int topMargin = std::max(0, int(std::lround((size.height() - kPanelHeight) / 2.0)));
    ui->failframe->setContentsMargins(sideMargin, topMargin, sideMargin, topMargin);
    resize(size);

    applyTexts(int(StartupMode::Connecting));
    ui->label_2->clear();
    ui->percent_label->clear();
    QFont font = ui->label->font();
    font.setPointSize(11);
    ui->label->setFont(font);

    // Hidden until a state is asked for; the first is applied at once.
    hide();
    // Dates the current state 1501 seconds back, far beyond each minimum, so the first
    // showStatus() does not wait.
    m_shownSinceMs = yclock::steadyMs() - 1501 * 1000;
}

StartupWindow::~StartupWindow() = default;

qint64 StartupWindow::shownForMs() const
{
    return yclock::steadyMs() - m_shownSinceMs;
}

void StartupWindow::showStatus(StartupMode mode)
{
    const int m = int(mode);
    // Mode 0 makes no request; it only brings the window up with its present texts.
    if (m != 0 && !m_ending) {
        const qint64 wait = m == kDone ? MinimumShownBeforeDoneMs : MinimumShownMs;
        m_requested = m;
        // With a state on screen for 400 ms, the done state waits another 100 ms and any other
        // state 1100 ms.
        const qint64 shown = shownForMs();
        if (shown > wait)
            timeout();
        else
            yclock::start(m_timer, wait - shown);
    }
    // Tested again because timeout() above may just have ended the window, which must then stay
    // hidden.
    if (!m_ending) {
        raise();
        show();
    }
}

void StartupWindow::finish()
{
    m_requested = kDone;
    const qint64 shown = shownForMs();
    // At 1000 ms or more the window ends now; after 300 ms the timer runs for the other 700.
    if (shown > FinishAfterMs - 1) {
        m_shown = kDone;
        end();
        return;
    }
    yclock::start(m_timer, FinishAfterMs - shown);
}

bool StartupWindow::forceMode(Count done, Count total)
{
    // Keeps the division below from having a zero divisor.
    if (total.bytes == 0)
        return false;
    if (m_requested != m_shown) {
        YLOG_TRACE(logger(), "Forced mode change %1 >> %2", YWSettings::startupModeName(StartupMode(m_shown)),
                   YWSettings::startupModeName(StartupMode(m_requested)));
        // Skips the minimum time of the present state. A waiting done state ends the window here
        // too; the labels remain usable below because deletion is deferred.
        timeout();
    }
    // For 1 of 3 bytes the label reads 33.33%.
    double percent = double(done.bytes) / double(total.bytes) * 100.0;
    if (!std::isfinite(percent))
        percent = 0;
    ui->percent_label->setFont(QFont());
    ui->percent_label->setText(QStringLiteral("%1%").arg(percent, 0, 'f', 2));
    return true;
}

void StartupWindow::timeout()
{
    // The timer may still fire after forceMode() has applied the request; that late call ends here
    // and leaves the start time of the state alone.
    if (m_requested == m_shown)
        return;
    m_shown = m_requested;
    if (m_shown == kDone) {
        end();
        return;
    }
    applyTexts(m_shown);
    m_shownSinceMs = yclock::steadyMs();
}

void StartupWindow::end()
{
    m_timer->stop();
    if (m_ending)
        return;
    // Set before hiding so that a repeated call returns early. deleteLater() lets callers such as
    // showStatus() finish with a live object.
    m_ending = true;
    YLOG_TRACE(logger(), "start-up window done");
    hide();
    deleteLater();
}

void StartupWindow::applyTexts(int mode)
{
    switch (mode) {
    case 0:
        ui->label->setText(text("Launching %1").arg(productName()));
        break;
    case 1:
        ui->label->setText(text("Patching client"));
        ui->label_2->setText(text("This may take some time depending on the size of your backup"));
        break;
    case 2:
        ui->label->setText(text("Performing maintenance..."));
        ui->label_2->setText(text("This may take up to an hour depending on the size of your backup"));
        break;
    case 3:
        ui->label->setText(text("Confirming backup..."));
        ui->label_2->setText(text("This may take up to an hour depending on the size of your backup"));
        break;
    case kPaused:
        ui->label->setText(text("%1 was started as paused").arg(productName()));
        // The two placeholders become the tags around the link word. The link target leads
        // nowhere; the click itself is what counts.
        ui->label_2->setText(text("Backup will not continue until you %1 resume %2")
                                 .arg(QStringLiteral("<a href=\"#\">"), QStringLiteral("</a>")));
        break;
    case 5:
        ui->label->setText(text("Downloading new version of %1. please wait").arg(productName()));
        break;
    default:
        break;
    }
}

void StartupWindow::on_label_2_linkActivated(QString)
{
    // Judged by the state on screen, not by a request still waiting. The signal alone changes no
    // state here.
    if (m_shown == kPaused)
        emit resumed();
}

void StartupWindow::changeEvent(QEvent *event)
{
    // Uses the shown state, so a language change does not bring a waiting one forward.
    if (event->type() == QEvent::LanguageChange)
        applyTexts(m_shown);
    QWidget::changeEvent(event);
}
