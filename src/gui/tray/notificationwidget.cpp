/*
 * Shows one account lock to the user: the error code is reduced to a Kind, from which textsFor
 * picks the words and addressFor the page, and the constructor puts the words and the brand's
 * colours into the form. Showing the window fits it to its contents and then places it, since the
 * place depends on the size. A moment later settle puts it back there and sets m_placed, after
 * which dragging no longer moves it. Both buttons and a close of the window end in closed().
 */
#include "notificationwidget.h"

#include "logging.h"
#include "ui_notificationwidget.h"
#include "utils.h"
#include "whitelabel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

#include <mutex>

// Q_INIT_RESOURCE does not work inside a namespace, so this wrapper has to stay at global scope,
// outside the unnamed namespace below.
static void initWarningResources()
{
    Q_INIT_RESOURCE(warningimages);
}

namespace {

void initResources()
{
    static std::once_flag once;
    // Each pop-up's constructor comes through here; the flag keeps the registration to the first
    // one.
    std::call_once(once, [] { initWarningResources(); });
}

log4cxx::LoggerPtr logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("WARNWIDGET");
    return l;
}

QString rectText(const QRect &r)
{
    return QStringLiteral("rect { x:%1 y:%2 - w:%3 h:%4 }").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QString pointText(const QPoint &p)
{
    return QStringLiteral("point{ x:%1 y:%2 }").arg(p.x()).arg(p.y());
}

QString sizeText(const QSize &s)
{
    return QStringLiteral("size { w:%1 h:%2 }").arg(s.width()).arg(s.height());
}

// None stands for a code that is not one of the known locks: textsFor then gives three empty
// texts, while addressFor treats it like a payment problem.
enum class Kind { Payment, Expired, Breach, Locked, TerminationExpired, TerminationPayment, None };

// The read and write forms of a lock fall together here, because the user is told the same in both
// cases. A new lock code must be added here, or its pop-up comes up without texts.
Kind kindOf(int code)
{
    switch (code) {
    case Error::WritePaymentLock:
    case Error::ReadPaymentLock: return Kind::Payment;
    case Error::WriteExpireLock:
    case Error::ReadExpireLock: return Kind::Expired;
    case Error::WriteBreachLock:
    case Error::ReadBrechLock: return Kind::Breach;
    // Business locks and a lock of another cause: the account is locked, and
    // support is the one who can say why.
    case Error::WriteBusinessLock:
    case Error::ReadBusinessLock:
    case Error::Locked: return Kind::Locked;
    case Error::TerminationExpireLock: return Kind::TerminationExpired;
    case Error::TerminationPaymentLock: return Kind::TerminationPayment;
    default: return Kind::None;
    }
}

} // namespace

// The sheet supplies the "#" itself, so the brand's colours must come as bare hex digits. The
// radius is joined in as text and takes no place marker: one brand code gets 20px, every other
// brand 8px.
QString brandButtonStyleSheet()
{
    static const QHash<QString, QString> radii{{QStringLiteral("BRISHOLM"), QStringLiteral("20px")}};
    const WhiteLabel *brand = WhiteLabel::instance();
    const QString radius = radii.value(brand->brandCode(), QStringLiteral("8px"));
    const QString sheet =
        QStringLiteral("QPushButton:hover{        background-color: #%1;}QPushButton {        border-radius: ") + radius
        + QStringLiteral(";        padding: 5px 20px 2px 20px;   \t    background-color: #%1;        color: #%2;\t"
                         "    text-align: center;        border: 1px solid rgb(226, 226, 226);}"
                         "QPushButton:disabled {        background: transparent #%3;        padding-top: 2px;"
                         "        padding-left: 3px;        color: black;}");
    return sheet.arg(brand->setupHelperColor1(), brand->setupHelperColor4(), QStringLiteral("e5e9ee"));
}

QString brandTitleStyleSheet()
{
    return QStringLiteral("color: #%1;").arg(WhiteLabel::instance()->setupHelperColor2());
}

QString brandBodyStyleSheet()
{
    return QStringLiteral("color: #%1").arg(WhiteLabel::instance()->setupHelperColor3());
}

// Needs no widget, only its arguments and the brand, so the wording can be had without building a
// pop-up.
notificationwidget::Texts notificationwidget::textsFor(const Error &error, const QString &email, qint64 usage)
{
    const QString product = WhiteLabel::instance()->productName();
    const QString stored = format_size(usage);
    Texts t;
    // Before the first customer reply there is no address: the greeting
    // goes without a name.
    const auto greeting = [&email](QString text) {
        if (email.isEmpty())
            text.replace(QLatin1String("Hi %1!"), QLatin1String("Hi!"));
        return text;
    };
    // Each text takes its values in one pass, so that a value holding "%2"
    // is not filled in again.
    switch (kindOf(error.code())) {
    case Kind::Payment:
        t.title = tr("Payment problem");
        t.button = tr("Update Credit Card");
        t.body = greeting(tr("Hi %1!\n\nWe were not able to renew your %2 subscription because there was a problem with your "
                    "credit card.\n\nYou currently store %3 in %2. Please update your credit card information to "
                    "continue your subscription."))
                     .arg(email, product, stored);
        break;
    case Kind::Expired:
        t.title = tr("Backup has stopped");
        t.button = tr("Renew subscription");
        t.body = greeting(tr("Hi %1!\n\nYour %2 subscription has expired, and backup has stopped. Soon, you will lose access "
                    "to your files and photos on %2. To continue protecting your data, you have to renew your "
                    "subscription.\n\nYou currently store %3 in %2.  Please update your credit card information to "
                    "continue your subscription."))
                     .arg(email, product, stored);
        break;
    case Kind::Breach:
        t.title = tr("Your account is locked");
        t.button = tr("Contact support");
        // This text has no place markers, so it goes without arg().
        t.body = tr("Your account is locked due to violation of terms and conditions ");
        break;
    case Kind::Locked:
        t.title = tr("Your account is locked");
        t.button = tr("Contact support");
        t.body = tr("Your %1 account is locked, and backup and sync have stopped.\n\nPlease contact support to "
                    "find out why and to unlock it.")
                     .arg(product);
        break;
    case Kind::TerminationExpired:
    case Kind::TerminationPayment:
        t.title = tr("Your backup will soon be deleted");
        t.button = tr("Update Credit Card");
        // In this text %2 is the stored amount and %3 the product, the other way round from the
        // texts above, and the values are passed in that order. A change to the numbering has to
        // change both.
        t.body = greeting(tr("Hi %1!\n\nYour %3 subscription expired several weeks ago and all your files and photos will "
                    "soon be deleted permanently from your account.\n\nYou currently store %2 in %3. To continue "
                    "backing up your files and photos, please renew your subscription by updating your creditcard "
                    "information."))
                     .arg(email, stored, product);
        break;
    case Kind::None:
        break;
    }
    return t;
}

// The two termination kinds share their texts but not their page: the expired one goes to the
// renewal link, the payment one falls to the default and gets the credit card link.
QUrl notificationwidget::addressFor(const Error &error, const warnings::Links &links)
{
    QString address;
    switch (kindOf(error.code())) {
    case Kind::Expired:
    case Kind::TerminationExpired:
        address = links.value(warnings::RenewSubscriptionLink);
        break;
    case Kind::Breach:
    case Kind::Locked: {
        // Support by mail when the link set names its address, else the
        // support page.
        const QString mail = links.value(warnings::SupportEmail).trimmed();
        address = mail.isEmpty() ? links.value(warnings::SupportLink) : QStringLiteral("mailto:") + mail;
        break;
    }
    default:
        address = links.value(warnings::ChangeCreditCardLink);
        break;
    }
    // A link that is missing or holds only spaces counts as none, and the brand's billing page
    // takes its place, for the support cases too.
    if (address.trimmed().isEmpty())
        address = WhiteLabel::instance()->billingUrl();
    // The empty address tells on_updateButton_clicked that there is nothing to open.
    if (address.trimmed().isEmpty())
        return QUrl();
    return QUrl(address.trimmed(), QUrl::TolerantMode);
}

QPoint notificationwidget::placement(const QRect &available, const QSize &window, const QPoint &trayCentre,
                                     int *arrowOffset)
{
    // With an available area of 1920 x 1040 and a window of 450 x 300 the position is (1440, 746):
    // the right edge stays 30 short of the width and the bottom edge goes 6 past the height. A
    // tray centre at x 1800 then gives an arrow offset of 1800 - 1440 + 12 = 372.
    const QPoint position(available.width() - 30 - window.width(), available.height() + 6 - window.height());
    if (arrowOffset)
        *arrowOffset = trayCentre.x() - position.x() + 12;
    return position;
}

// The arguments are moved into the members, so the body must read m_error, m_user and m_services
// and not the parameters.
notificationwidget::notificationwidget(Error error, Yftp::User user, warnings::Services services, QWidget *parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint), m_error(std::move(error)),
      m_user(std::move(user)), m_services(std::move(services)), m_ui(std::make_unique<Ui::notificationwidget>())
{
    initResources();
    m_ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    setAutoFillBackground(false);
    // Leaves the area around the box see-through, so that the soft shadow is not drawn on a solid
    // rectangle.
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(false);

    // The services are functions that may be unset, so each is tested before it is called; without
    // one the address is simply empty.
    const Texts texts = textsFor(m_error, m_services.email ? m_services.email() : QString(), m_user.usage);
    m_ui->title->setText(texts.title);
    m_ui->bodyRichText->setText(texts.body);
    m_ui->updateButton->setText(texts.button);
    // The brand's looks first, so that the size taken fits them.
    m_ui->updateButton->setStyleSheet(brandButtonStyleSheet());
    m_ui->title->setStyleSheet(brandTitleStyleSheet());
    m_ui->bodyRichText->setStyleSheet(brandBodyStyleSheet());
    fitToContents();

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 0);
    m_ui->box->setGraphicsEffect(shadow);
    // The margin equals the shadow's blur radius of 10. This and the arrows change after the fit
    // above, and showEvent fits again before the window is placed.
    m_ui->topLayout->setContentsMargins(10, 10, 10, 10);

    m_ui->closeButton->setCursor(Qt::PointingHandCursor);
    m_ui->updateButton->setCursor(Qt::PointingHandCursor);

    // The arrows are kept by direction, and reposition looks up the Bottom one, so that entry must
    // exist.
    m_arrows.insert(trianglewidget::Top, m_ui->topTriangle);
    m_arrows.insert(trianglewidget::Bottom, m_ui->bottomTriangle);
    m_arrows.insert(trianglewidget::Left, m_ui->leftTriangle);
    m_arrows.insert(trianglewidget::Right, m_ui->rightTriangle);
    for (QWidget *arrow : qAsConst(m_arrows))
        arrow->hide();
    // Bottom is the one arrow in use, because the window is placed above a tray at the lower edge.
    m_arrows.value(trianglewidget::Bottom)->show();
}

notificationwidget::~notificationwidget() = default;

// setupUi connects this slot by its name, as it does on_closeButton_clicked; renaming the slot or
// the form's button breaks the connection without a compile error.
void notificationwidget::on_updateButton_clicked()
{
    // The links are asked for at the click and not when the pop-up is built, so a link set that
    // arrived in between is used.
    const warnings::Links links = m_services.links ? m_services.links() : warnings::Links();
    const QUrl address = addressFor(m_error, links);
    if (address.isEmpty())
        YLOG_WARN(logger(), "no page to open for %1", m_error.message());
    else if (m_services.openUrl)
        m_services.openUrl(address);
    // The pop-up goes away even when there was no page to open. Hiding does not run closeEvent, so
    // a click gives one closed(), and it comes last so that nothing here touches the widget after
    // its receivers have run.
    hide();
    emit closed();
}

void notificationwidget::on_closeButton_clicked()
{
    hide();
    emit closed();
}

// Works from the current size, so fitToContents must have run before it, as showEvent sees to.
void notificationwidget::reposition()
{
    YLOG_TRACE(logger(), "void notificationwidget::reposition()");
    // The tray's centre is divided by this ratio while the screen area is used as it is: at a
    // ratio of 2 a centre at x 3600 becomes 1800. The test keeps a zero ratio out of the division.
    const qreal ratio = qApp->devicePixelRatio() > 0 ? qApp->devicePixelRatio() : 1.0;
    QScreen *primary = QGuiApplication::primaryScreen();
    const QRect available = primary ? primary->availableGeometry() : QRect(0, 0, 1024, 768);
    const QRect trayGeometry = m_services.trayGeometry ? m_services.trayGeometry() : QRect();
    // Without the tray's place (a StatusNotifierItem keeps it to itself) the
    // arrow points at the screen's bottom-right corner.
    const QPoint trayCentre = trayGeometry.isEmpty()
                                  ? QPoint(available.x() + available.width(), available.y() + available.height())
                                  : QPoint(int(trayGeometry.center().x() / ratio), int(trayGeometry.center().y() / ratio));
    int offset = 0;
    m_position = placement(available, size(), trayCentre, &offset);
    // The cast is not checked at run time: the form's bottomTriangle has to be a trianglewidget.
    static_cast<trianglewidget *>(m_arrows.value(trianglewidget::Bottom))->setAnchor(trianglewidget::Bottom, offset);

    YLOG_TRACE(logger(), "Listing displays:");
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i)
        YLOG_TRACE(logger(), "display %1  %2  %3", i, QString::fromLatin1(screens[i] == primary ? "primary" : ""),
                   rectText(screens[i]->geometry()));
    if (primary) {
        YLOG_TRACE(logger(), "primary    %1", rectText(primary->geometry()));
        YLOG_TRACE(logger(), "desktop    %1", rectText(primary->virtualGeometry()));
    }
    YLOG_TRACE(logger(), "desktop(a) %1", rectText(available));
    YLOG_TRACE(logger(), "----");
    YLOG_TRACE(logger(), "pixelratio %1", ratio);
    YLOG_TRACE(logger(), "traypos    %1", pointText(trayCentre));
    YLOG_TRACE(logger(), "traypos(n) %1", trianglewidget::directionName(trianglewidget::Bottom));
    YLOG_TRACE(logger(), "trayoffset %1", offset);
    YLOG_TRACE(logger(), "tray.geo   %1", rectText(trayGeometry));
    move(m_position);
    YLOG_TRACE(logger(), "this.size  %1", sizeText(size()));
    YLOG_TRACE(logger(), "this.rect  %1", rectText(geometry()));
    YLOG_TRACE(logger(), "this.pos   %1", pointText(pos()));
    YLOG_TRACE(logger(), "%1", QString(55, QLatin1Char('-')));
    setFocus(Qt::OtherFocusReason);
    // settle waits for the event loop, so it runs after the current show handling has returned.
    // With this widget as the context the call is dropped if the widget is destroyed first.
    QTimer::singleShot(1, this, &notificationwidget::settle);
}

// sendEvent delivers at once, so all four events are handled before the final move. The global
// point is the real cursor: with it at (500, 400) the two moves take the window to (499, 399), and
// the move to m_position brings it back.
void notificationwidget::settle()
{
    // A press, two moves and a release through the drag handling, as a
    // person's first touch would; then the window goes to its place for good.
    const QPoint global = QCursor::pos();
    auto send = [this, global](QEvent::Type type, const QPoint &local, Qt::MouseButton button,
                               Qt::MouseButtons buttons) {
        QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(this, &event);
    };
    send(QEvent::MouseButtonPress, QPoint(1, 1), Qt::LeftButton, Qt::LeftButton);
    setMouseTracking(true);
    // A move names no button of its own; the held left button is in the button set, as in a real
    // drag.
    send(QEvent::MouseMove, QPoint(1, 2), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(1, 3), Qt::NoButton, Qt::LeftButton);
    setMouseTracking(false);
    send(QEvent::MouseButtonRelease, QPoint(1, 1), Qt::LeftButton, Qt::NoButton);
    move(m_position);
    setMaximumSize(123102, 123123);
    fitToContents();
    // Set last, since mouseMoveEvent moves the window only while this is false. It is not cleared
    // again, so on a later show the same events leave the window where it is.
    m_placed = true;
}

void notificationwidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // The point is kept in the window's own coordinates; taking it from the global position in
        // mouseMoveEvent keeps the pressed spot under the cursor.
        m_pressPosition = event->pos();
        m_dragging = true;
    }
    QWidget::mousePressEvent(event);
}

void notificationwidget::mouseReleaseEvent(QMouseEvent *event)
{
    // The flag follows the left button alone; releasing another button does not end a drag.
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
    QWidget::mouseReleaseEvent(event);
}

void notificationwidget::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging && !m_placed)
        move(event->globalPos() - m_pressPosition);
    QWidget::mouseMoveEvent(event);
}

void notificationwidget::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // Covers a close that does not come from the two buttons, which hide the window instead.
    emit closed();
}

void notificationwidget::fitToContents()
{
    // The size the contents ask for, the wrapped texts' height at that width
    // included (adjustSize would stop at two thirds of a small screen and
    // cut the body).
    setMinimumSize(0, 0);
    // The last call's setFixedSize pinned both limits, so they are opened again before the layout
    // is measured.
    setMaximumSize(123102, 123123);
    layout()->activate();
    // With a size hint of 600 x 200 the width becomes 450, and if the wrapped texts need 260 at
    // that width the window is 450 x 260. A hint narrower than 450 is kept as it is.
    const int width = qMin(sizeHint().width(), 450);
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
    // The taller of the two heights wins, so the window is not made lower than its size hint.
    setFixedSize(width, qMax(height, sizeHint().height()));
}

void notificationwidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The order matters: reposition reads size(), so the fit has to come first.
    fitToContents();
    reposition();
    // Later shows fit and place the window again but do not raise or activate it. The first must
    // activate it explicitly, because a window that bypasses the X11 window manager gets no
    // keyboard focus from it.
    if (!m_broughtToFront) {
        m_broughtToFront = true;
        raise();
        activateWindow();
    }
}
