#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

namespace Ui {
class YSharedFileDialog;
}

// The public link of a stored file, laid over the main window: on opening
// it asks its host to switch the link on (shareFile), then shows the
// address the answer names, with a button that copies it, or the error.
class YSharedFileDialog : public QWidget
{
    Q_OBJECT

public:
    static const QSize PanelArea;

    YSharedFileDialog(const QString &name, const QString &path, QSize hostSize, QWidget *parent = nullptr);
    ~YSharedFileDialog() override;

    Ui::YSharedFileDialog *form() const { return ui; }
    QString path() const { return m_path; }
    QString publicUrl() const { return m_publicUrl; }

    // The host's answer to the share request of path.
    void gotShareReply(const QString &path, const QString &publicurl, bool isShared, bool error);

    // Where public links live: the service's web host (link kind 9), else
    // "https://" and the brand's share host.
    static QString linkBase();
    // The base and the link's path as one address.
    static QString joinAddress(const QString &base, const QString &link);
    // The URL line's rich text: a link for an https address, else the
    // address as plain text; escaped either way.
    static QString urlLineText(const QString &address);

signals:
    void closedByUser();
    void shareFile(QString path, bool enabled);

public slots:
    void delayedStart();
    void callShare(bool on);
    void on_closeButton_clicked();
    void on_copyButton_clicked();

protected:
    void changeEvent(QEvent *event) override;

private:
    void showError();

    Ui::YSharedFileDialog *ui = nullptr;
    QString m_name;
    QString m_path;
    QString m_publicUrl;
    bool m_failed = false;
};
