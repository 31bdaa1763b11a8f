#pragma once

#include "downloadtypes.h"
#include "ydownloadparser.h"

#include <QList>
#include <QModelIndex>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class treeModel;
class QAction;

namespace Ui {
class ywDownloadWizardContinue;
}

// The panel laid over the main window when the person downloads a
// selection: it lists the selected folders through the download job parser,
// shows the progress, checks the chosen local folder (not the sync folder,
// room enough) and, on Start, hands the job on once the job's database is
// complete. Cancel drops the job and its database.
class ywDownloadWizardContinue : public QWidget
{
    Q_OBJECT

public:
    ywDownloadWizardContinue(treeModel *model, QList<QModelIndex> selected, QSize hostSize,
                             QWidget *parent = nullptr);
    ~ywDownloadWizardContinue() override;

    Ui::ywDownloadWizardContinue *form() const { return ui; }
    void setItems(const QList<QModelIndex> &selected) { m_selected = selected; }
    void setMountPointList(const QStringList &paths);
    void startParser();

    YDownload::YDownloadParser *parser() const { return m_parser.data(); }
    DownloadJobDescription job() const { return m_job; }
    bool isParseDone() const { return m_parseDone; }
    bool isLocationGood() const { return m_locationGood; }
    QString intermediatePath() const { return m_intermediatePath; }

signals:
    void download_job_started(DownloadJobDescription job);
    void closedByUser(bool commit);
    void getMountPointList();
    void getChangeLogForPath(QString path);
    void addToDownloadParse(QString path, QList<YDownload::Entry> files);
    void startParsing();

public slots:
    void forceIntermediatePath(QString bp);
    void updateFromParser(qint64 totalfiles, qint64 totalbytes);
    void parseWarning(YDownload::EncounteredError err);
    void started_job(DownloadJobDescription job);
    void on_startDownloadButton_clicked();
    void on_choseLocationUri_editingFinished();
    void on_choseLocationUri_textEdited(QString text);
    void on_choseLocationChangeButton_clicked();
    void on_cancelButton_clicked();
    void startDelayedUpdateOfSpace();
    void triggerDelayedUpdateOfSpace();
    void startPrepareText();
    void animateStatusText();
    void endPrepareText();
    void on_checkBox_clicked(bool checked);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateStartButton();
    void setStatusIcon(int which);
    void committed(bool kept);
    QString location() const;

    Ui::ywDownloadWizardContinue *ui;
    treeModel *m_model;
    QList<QModelIndex> m_selected;
    DownloadJobDescription m_job;
    qint64 m_totalFiles = 0;
    qint64 m_totalBytes = 0;
    QStringList m_mountpoints;
    bool m_parseDone = false;
    bool m_locationGood = false;
    bool m_mountpointsKnown = false;
    bool m_starting = false;
    bool m_closed = false;
    qint64 m_freeBytes = -1; // -2: the location does not exist
    int m_attempts = 0;
    QTimer *m_debounce = nullptr;
    QTimer *m_animation = nullptr;
    int m_animationStep = 0;
    QPointer<YDownload::YDownloadParser> m_parser;
    YDownload::EncounteredError m_warning;
    QString m_intermediatePath;
    bool m_hasIntermediatePath = false;
    QAction *m_escape = nullptr;
};
