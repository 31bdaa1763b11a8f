/*
 * Fills the About box from the brand data and the application's own version, and decides whether
 * it offers an update. The running version is parsed once in the constructor, and both setters
 * store an announced version and compare the two. updateVersionState turns the result and the
 * updatesAllowed setting into the status text and the button, at each showing and at once after
 * setAvailableVersion.
 */
#include "ywaboutwindow.h"

#include "ui_ywaboutwindow.h"
#include "whitelabel.h"
#include "widgetresources.h"
#include "ywsettings.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>

YWAboutWindow::YWAboutWindow(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::YWAboutWindow>())
    , m_install([] {})
{
    init_widget_resources();
    ui->setupUi(this);
    m_own = ClientVersion::fromString(QCoreApplication::applicationVersion());

    const qreal ratio = devicePixelRatioF();
    // With a ratio of 2 this requests 512 by 512 pixels, and marking the pixmap with that ratio
    // makes the label lay it out at half its pixel size.
    QPixmap icon = QIcon(QStringLiteral(":/images/appicons/images/appicons/app-icon-80.png"))
                       .pixmap(QSize(256, 256) * ratio, QIcon::Normal, QIcon::Off);
    icon.setDevicePixelRatio(ratio);
    ui->label_4->setPixmap(icon);

    const WhiteLabel *brand = WhiteLabel::instance();
    setWindowTitle(tr("About %1").arg(brand->productName()));
    ui->label_3->setText(brand->productNameShort());
    ui->label->setText(tr("Copyright \u00a9 %1").arg(brand->companyName()));
    // All three values go into one arg call, so a %20 in the terms URL is not taken for a place
    // marker.
    ui->terms_label->setText(QStringLiteral("<a href=\"%1\" style=\"color:%2; \">%3</a>")
                                 .arg(brand->termsUrl().toHtmlEscaped(), brand->accentColor(), tr("Terms of use")));
    ui->label_2->setText(tr("Version %1").arg(m_own.toString()));

    auto *hideAction = new QAction(this);
    hideAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(hideAction, &QAction::triggered, this, &QWidget::hide);
    addAction(hideAction);

    // The callback is looked up at each click, so a later setUpdateInfo needs no new connection;
    // an empty one is skipped.
    connect(ui->pushButton, &QPushButton::clicked, this, [this]() {
        if (m_install)
            m_install();
    });
    ui->pushButton->hide();
}

YWAboutWindow::~YWAboutWindow() = default;

void YWAboutWindow::setUpdateInfo(const ClientVersion &announced, std::function<void()> install)
{
    m_announced = announced;
    m_install = std::move(install);
    m_updateAvailable = m_own.isOlderThan(m_announced);
}

// Leaves the install callback as the last setUpdateInfo set it, or as the constructor's default
// that does nothing.
void YWAboutWindow::setAvailableVersion(int major, int minor, int patch, int build, bool forced)
{
    m_announced.major = major;
    m_announced.minor = minor;
    m_announced.patch = patch;
    m_announced.build = build;
    m_announced.forced = forced;
    m_updateAvailable = m_own.isOlderThan(m_announced);
    updateVersionState();
}

void YWAboutWindow::updateVersionState()
{
    const bool offer = YWSettings::instance()->updatesAllowed() && m_updateAvailable;
    if (offer) {
        ui->statusLabel->setText(tr("Version %1 is ready to install").arg(m_announced.toString()));
        ui->pushButton->setText(tr("Install update"));
    } else {
        ui->statusLabel->setText(tr("Up to date!"));
    }
    ui->pushButton->setVisible(offer);
    ui->pushButton->setEnabled(offer);
}

void YWAboutWindow::showEvent(QShowEvent *event)
{
    updateVersionState();
    QDialog::showEvent(event);
}
