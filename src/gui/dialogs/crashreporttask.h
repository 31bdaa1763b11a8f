#pragma once

#include "crashreport.h"
#include "crashreporter.h"
#include "crashuploadwidget.h"
#include "yftptask.h"

#include <QPointer>

class QThread;

namespace YFTP {

// Sends a diagnostics report when the user asks for one: collects the crash
// dumps, logs and databases, shows the report's window when there is
// something to send, uploads what the user confirms and ends with a bool
// outcome. Once completed (and its uploads over) it releases itself, its
// reporter and its window.
class ReportCrashTask : public YftpTask
{
    Q_OBJECT

public:
    ReportCrashTask(YNetworkAccessManager *network, const QString &appDir, QThread *uiThread, bool dialogFlag,
                    bool showForAnyItem, QObject *parent = nullptr);
    ~ReportCrashTask() override;

    void setUserRequested(bool requested) { m_userRequested = requested; }
    bool start() override;
    QString name() const override { return QStringLiteral("CrashReportTask"); }

    Crashreporter::Reporter *reporter() { return &m_reporter; }
    CrashWidgetContainer *container() const { return m_container; }

    // The report's window of the task running in this process, if any (tests, screenshots).
    static CrashWidgetContainer *runningContainer();

public slots:
    void do_upload(Crashreporter::FullReport report);
    void report_finished(Error err);
    void abort_requested();

private slots:
    void reporterFinished();

private:
    void releaseWhenOver();

    Crashreporter::Reporter m_reporter;
    QThread *m_uiThread = nullptr;
    bool m_userRequested = false;
    bool m_showForAnyItem = false;
    bool m_dialogFlag = false;
    bool m_uploading = false;
    bool m_reporterDone = false;
    bool m_completed = false;
    QPointer<CrashWidgetContainer> m_container;
    QList<QMetaObject::Connection> m_relays;
};

} // namespace YFTP
