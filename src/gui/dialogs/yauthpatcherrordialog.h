#pragma once

#include <QWidget>

#include <memory>

class QTimer;

namespace yauth {
class error;
}

namespace Ui {
class YAuthPatchErrorDialog;
}

// Keeps the user informed while the sign-in library repairs the credentials
// of an older installation: the error and a countdown to the library's next
// attempt. It closes itself once the repair has succeeded.
class YAuthPatchErrorDialog : public QWidget
{
    Q_OBJECT

public:
    explicit YAuthPatchErrorDialog(std::shared_ptr<yauth::error> error, QWidget *parent = nullptr);
    ~YAuthPatchErrorDialog() override;

    // A new result of the repair.
    void showError(std::shared_ptr<yauth::error> error);

signals:
    // The repair succeeded; the dialog is closing.
    void patch_over();

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyTexts();
    void tick();

    std::unique_ptr<Ui::YAuthPatchErrorDialog> ui;
    qint64 m_shownSince = 0;
    QTimer *m_timer = nullptr;
};
