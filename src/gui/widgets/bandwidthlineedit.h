#pragma once

#include <QWidget>

#include <memory>

class QCompleter;
class QRegExpValidator;
class bwcompletermodel;

namespace Ui {
class BandwidthLineEdit;
}

// Shows an upload or download rate limit as a link ("Unlimited" or a rate);
// a click turns it into a field that takes a rate with its unit and reports
// it in bytes per second.
class BandwidthLineEdit : public QWidget
{
    Q_OBJECT

public:
    explicit BandwidthLineEdit(QWidget *parent = nullptr);
    ~BandwidthLineEdit() override;

    // Shows a stored limit (bytes per second; 0 or less is unlimited) and
    // leaves editing.
    void setRate(qint64 bytesPerSecond);
    qint64 rate() const { return m_rate; }
    bool isEditing() const;
    bwcompletermodel *completerModel() const { return m_model; }

signals:
    void setBytes(qint64 bytes);

public slots:
    void toggleEdit(bool on);
    void lostFocus();
    void regexpChanged(const QString &regexp);
    void on_inputNewRateLineEdit_returnPressed();
    void on_pushButton_clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    std::unique_ptr<Ui::BandwidthLineEdit> ui;
    bwcompletermodel *m_model = nullptr;
    QCompleter *m_completer = nullptr;
    QRegExpValidator *m_validator = nullptr;
    qint64 m_rate = 0;
};
