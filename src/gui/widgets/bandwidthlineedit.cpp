/*
 * Swaps a link button, which shows m_rate, with a line edit that takes a new rate; toggleEdit()
 * makes the change in both directions. Return sends the typed text through the model, stores and
 * emits the result, and goes back to the link. Losing the focus goes back without reading the
 * text. The model also supplies the completions and the validator's pattern, which is replaced on
 * regexpChanged.
 */
#include "bandwidthlineedit.h"

#include "bwcompletermodel.h"
#include "ui_bandwidthlineedit.h"
#include "utils.h"
#include "whitelabel.h"

#include <QCompleter>
#include <QEvent>
#include <QRegExpValidator>

BandwidthLineEdit::BandwidthLineEdit(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::BandwidthLineEdit>())
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("BandwidthLineEdit"));
    // setupUi() also connects the on_... slots by name, so renaming them or the child widgets
    // breaks the link without a compile error.
    ui->setupUi(this);
    m_model = new bwcompletermodel(this);
    m_model->setLineEdit(ui->inputNewRateLineEdit);
    m_completer = new QCompleter(this);
    m_completer->setCompletionMode(QCompleter::PopupCompletion);
    m_completer->setCompletionRole(Qt::DisplayRole);
    m_completer->setModel(m_model);
    // The model sent its first regexpChanged from its own constructor, before the connect below,
    // so the pattern is read directly here.
    m_validator = new QRegExpValidator(QRegExp(m_model->pattern(), Qt::CaseSensitive, QRegExp::RegExp), this);
    connect(m_model, &bwcompletermodel::regexpChanged, this, &BandwidthLineEdit::regexpChanged);
    ui->inputNewRateLineEdit->setValidator(m_validator);
    ui->inputNewRateLineEdit->setCompleter(m_completer);
    ui->inputNewRateLineEdit->setAttribute(Qt::WA_MacShowFocusRect, false);
    ui->inputNewRateLineEdit->hide();
    connect(ui->inputNewRateLineEdit, &ywLineEdit::lostFocus, this, &BandwidthLineEdit::lostFocus);
    setCursor(Qt::PointingHandCursor);
    ui->pushButton->setStyleSheet(QStringLiteral("font-size:17px; color:") + WhiteLabel::instance()->accentColor()
                                  + QStringLiteral("; text-decoration:underline; /*border:0px;\nbackground-color: "
                                                   "rgba(255, 255, 255, 0);*/ "));
    toggleEdit(false);
}

BandwidthLineEdit::~BandwidthLineEdit() = default;

bool BandwidthLineEdit::isEditing() const
{
    // isHidden() looks at the field's own flag, so the answer holds even while the window is not
    // shown.
    return !ui->inputNewRateLineEdit->isHidden();
}

void BandwidthLineEdit::setRate(qint64 bytesPerSecond)
{
    m_rate = bytesPerSecond;
    toggleEdit(false);
}

void BandwidthLineEdit::toggleEdit(bool on)
{
    if (on) {
        ui->inputNewRateLineEdit->setCursorPosition(0);
        ui->inputNewRateLineEdit->clear();
        ui->pushButton->hide();
        ui->inputNewRateLineEdit->show();
        ui->inputNewRateLineEdit->setFocus(Qt::OtherFocusReason);
        return;
    }
    ui->pushButton->setText(m_rate <= 0 ? tr("Unlimited") : format_rate_per_second(m_rate, m_model->bits()));
    ui->inputNewRateLineEdit->hide();
    ui->pushButton->show();
}

void BandwidthLineEdit::lostFocus()
{
    if (isEditing())
        toggleEdit(false);
}

void BandwidthLineEdit::regexpChanged(const QString &regexp)
{
    m_validator->setRegExp(QRegExp(regexp, Qt::CaseSensitive, QRegExp::RegExp));
}

void BandwidthLineEdit::on_inputNewRateLineEdit_returnPressed()
{
    // normalise() goes first so that bytes() reads the corrected text: "3 KB/s" becomes "8 KB/s"
    // and gives 8192.
    m_model->normalise();
    m_rate = m_model->bytes();
    emit setBytes(m_rate);
    toggleEdit(false);
}

void BandwidthLineEdit::on_pushButton_clicked()
{
    toggleEdit(true);
}

void BandwidthLineEdit::mousePressEvent(QMouseEvent *event)
{
    if (!ui->pushButton->isHidden())
        toggleEdit(true);
    QWidget::mousePressEvent(event);
}

void BandwidthLineEdit::changeEvent(QEvent *event)
{
    // Shows the link text again in the new language; during editing this would drop what was
    // typed.
    if (event->type() == QEvent::LanguageChange && !isEditing())
        toggleEdit(false);
    QWidget::changeEvent(event);
}
