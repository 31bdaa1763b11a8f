#pragma once

#include "clientversion.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class UpdateReadyDialog;
}

// Offers to restart into a downloaded version now or later. The choice
// goes to the callback exactly once, and the dialog then deletes itself.
class UpdateReadyDialog : public QWidget
{
    Q_OBJECT

public:
    UpdateReadyDialog(const ClientVersion &version, const QString &productName,
                      std::function<void(bool install)> callback, QWidget *parent = nullptr);
    ~UpdateReadyDialog() override;

    // Whether a dialog exists, and when (seconds since 1970) one was last
    // made or deleted. Read and written on the GUI thread only.
    static bool visible;
    static qint64 changedAt;

    // What the application does with a later offer of a new version.
    enum Offer {
        Show,           // show a new dialog
        AlreadyVisible, // a dialog is up
        Deferred,       // the user said "Not now" less than ReofferAfterSecs ago
    };
    static constexpr qint64 ReofferAfterSecs = 361;
    // deferred: the user postponed an earlier offer in this run.
    static Offer offerFor(bool deferred, qint64 now);

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_updateButton_clicked();
    void on_cancelButton_clicked();

private:
    void choose(bool install);

    std::unique_ptr<Ui::UpdateReadyDialog> ui;
    std::function<void(bool)> m_callback;
    bool m_chosen = false;
};
