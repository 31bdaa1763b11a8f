/*
 * Asks its host by signal to switch sharing on for one path and shows what comes back. The
 * constructor only queues the request; delayedStart emits shareFile, and the host answers by
 * calling gotShareReply, which builds the address with linkBase and joinAddress and shows it
 * through urlLineText. m_publicUrl and m_failed carry the state between them: an empty address
 * without a failure means the answer is still awaited, and changeEvent relies on that when it sets
 * the texts again.
 */
#include "ysharedfiledialog.h"

#include "logging.h"
#include "trayholder.h"
#include "traylinks.h"
#include "ui_ysharedfiledialog.h"
#include "whitelabel.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QTimer>
#include <QUrl>

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("SHAREDFILEDIALOG");
    return l;
}

// The service's web host of the signed-in account, by the tray's links;
// empty while no tray holds them (then the brand's share host).
QString serviceWebHost()
{
    if (!trayInstance())
        return QString();
    return traylinks::serviceWebHost(trayLinks()).toString();
}

} // namespace

const QSize YSharedFileDialog::PanelArea(640, 480);

YSharedFileDialog::YSharedFileDialog(const QString &name, const QString &path, QSize hostSize, QWidget *parent)
    : QWidget(parent), ui(new Ui::YSharedFileDialog), m_name(name), m_path(path)
{
    ui->setupUi(this);
    // Centres the panel by margins: a host 1000 pixels wide leaves (1000 - 640) / 2 = 180 on each
    // side, and one smaller than the panel gets 0 instead of a negative margin.
    const int across = qMax(0, (hostSize.width() - PanelArea.width()) / 2);
    const int down = qMax(0, (hostSize.height() - PanelArea.height()) / 2);
    ui->backdropLayout->setContentsMargins(across, down, across, down);
    resize(hostSize);
    ui->publicUrl->setText(tr("Public url"));
    ui->label->setText(tr("Loading url..."));
    ui->copyButton->setText(tr("Copy url"));
    ui->closeButton->setText(tr("Close"));
    ui->copyButton->hide();
    // Emitted from the constructor, the request would reach nobody; the zero timer lets the
    // creator connect shareFile first.
    QTimer::singleShot(0, this, &YSharedFileDialog::delayedStart);
}

YSharedFileDialog::~YSharedFileDialog()
{
    delete ui;
}

void YSharedFileDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->publicUrl->setText(tr("Public url"));
        ui->copyButton->setText(tr("Copy url"));
        ui->closeButton->setText(tr("Close"));
        // A link on show holds no translated words, so it stays as it is.
        if (m_failed)
            showError();
        else if (m_publicUrl.isEmpty())
            ui->label->setText(tr("Loading url..."));
    }
    QWidget::changeEvent(event);
}

QString YSharedFileDialog::linkBase()
{
    const QString host = serviceWebHost();
    if (!host.isEmpty())
        return host;
    return QStringLiteral("https://") + WhiteLabel::instance()->webHostShare();
}

QString YSharedFileDialog::joinAddress(const QString &base, const QString &link)
{
    // One slash is dropped where both sides bring one and added where neither does: "a/" with "/b"
    // and "a" with "b" both give "a/b". An empty side gets no slash.
    if (base.endsWith(QLatin1Char('/')) && link.startsWith(QLatin1Char('/')))
        return base + link.mid(1);
    if (!base.isEmpty() && !link.isEmpty() && !base.endsWith(QLatin1Char('/')) && !link.startsWith(QLatin1Char('/')))
        return base + QLatin1Char('/') + link;
    return base + link;
}

QString YSharedFileDialog::urlLineText(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    const QString shown = address.toHtmlEscaped();
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return shown;
    // The three-argument arg fills its places in one pass, so a percent sequence such as %20 in
    // the address is not taken for another placeholder.
    return QStringLiteral("<a href=\"%1\" style=\"color:%2\">%3</a>")
        .arg(QString::fromUtf8(url.toEncoded()).toHtmlEscaped(), WhiteLabel::instance()->accentColor().toHtmlEscaped(),
             shown);
}

void YSharedFileDialog::delayedStart()
{
    emit shareFile(m_path, true);
}

void YSharedFileDialog::callShare(bool on)
{
    emit shareFile(m_path, on);
    if (!on)
        QTimer::singleShot(0, this, [this] { emit closedByUser(); });
}

void YSharedFileDialog::showError()
{
    ui->label->setText(tr("An error occurred when attempting to create a public url. Please try again "));
    ui->label->adjustSize();
}

void YSharedFileDialog::gotShareReply(const QString &path, const QString &publicurl, bool isShared, bool error)
{
    if (path != m_path) {
        YLOG_DEBUG(logger(), "A share answer for %1, not for %2", Log::escaped(path), Log::escaped(m_path));
        return;
    }
    // Success needs no error, sharing on and a link, all three. Anything else also drops the
    // address of an earlier answer, so that the copy button cannot offer it.
    if (error || !isShared || publicurl.isEmpty()) {
        m_failed = true;
        m_publicUrl.clear();
        ui->copyButton->hide();
        showError();
        return;
    }
    m_failed = false;
    m_publicUrl = joinAddress(linkBase(), publicurl);
    ui->label->setText(urlLineText(m_publicUrl));
    ui->label->adjustSize();
    ui->copyButton->show();
}

void YSharedFileDialog::on_copyButton_clicked()
{
    if (!m_publicUrl.isEmpty())
        QApplication::clipboard()->setText(m_publicUrl, QClipboard::Clipboard);
}

void YSharedFileDialog::on_closeButton_clicked()
{
    emit closedByUser();
}
