#pragma once

#include "count.h"
#include "ywsettings.h"

#include <QSize>
#include <QWidget>

#include <memory>

class QTimer;

namespace Ui {
class StartupWindow;
}

// The veil over the main window while the client is not yet at work: it is
// launching, upgrading an older installation, doing maintenance, confirming
// the backup, fetching a new version or was started paused. A panel in the
// middle says which, with the upload percentage once files go up. Each state
// stays on screen for a while before the next one replaces it, so that the
// user can read it; the veil removes itself when the start-up is done.
class StartupWindow : public QWidget
{
    Q_OBJECT

public:
    // A child of `parent` (the main window), covering all of its `size`.
    StartupWindow(QSize size, QWidget *parent);
    ~StartupWindow() override;

    // Asks for a state and shows the veil.
    void showStatus(StartupMode mode);
    // Asks for the end and removes the veil within a second.
    void finish();
    // The upload progress: applies a waiting state at once and shows the
    // percentage. False (and nothing changes) for a total of no bytes.
    bool forceMode(Count done, Count total);

    // The state whose texts are on screen.
    int shownMode() const { return m_shown; }

    // How long a state stays before the next replaces it, and before the end.
    static constexpr qint64 MinimumShownMs = 1500;
    static constexpr qint64 MinimumShownBeforeDoneMs = 500;
    static constexpr qint64 FinishAfterMs = 1000;

signals:
    // The user clicked the resume link of the paused state.
    void resumed();

public slots:
    // Applies the requested state.
    void timeout();

private slots:
    void on_label_2_linkActivated(QString);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyTexts(int mode);
    void end();
    qint64 shownForMs() const;

    std::unique_ptr<Ui::StartupWindow> ui;
    int m_shown = 0;
    int m_requested = 0;
    QTimer *m_timer = nullptr;
    // When the shown state was applied, on the process clock.
    qint64 m_shownSinceMs = 0;
    bool m_ending = false;
};
