#pragma once

#include "clientversion.h"

#include <QDialog>

#include <functional>
#include <memory>

namespace Ui {
class YWAboutWindow;
}

// The client's About box: product, running version, terms of use and
// copyright, and the state of the self-update with a button that installs a
// newer announced version. Lives for the life of the process; closing hides it.
class YWAboutWindow : public QDialog
{
    Q_OBJECT

public:
    explicit YWAboutWindow(QWidget *parent = nullptr);
    ~YWAboutWindow() override;

    // The version last announced and what installing it does; shown at the
    // next showing.
    void setUpdateInfo(const ClientVersion &announced, std::function<void()> install);
    // A newly announced version, shown at once.
    void setAvailableVersion(int major, int minor, int patch, int build, bool forced);

    bool updateAvailable() const { return m_updateAvailable; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void updateVersionState();

    std::unique_ptr<Ui::YWAboutWindow> ui;
    bool m_updateAvailable = false;
    ClientVersion m_announced;
    ClientVersion m_own;
    std::function<void()> m_install;
};
