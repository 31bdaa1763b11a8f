#pragma once

#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class MountpointCreateDialog;
}

// Asks for another name for a backup folder whose name is already taken on
// the server, and hands a usable name back to the backup-folder manager.
// Cancelling or closing drops the addition. Deletes itself when done.
class MountpointCreateDialog : public QWidget
{
    Q_OBJECT

public:
    MountpointCreateDialog(const QString &path, const QString &defaultname, const QString &reason,
                           std::function<void(QString, QString)> fn, QWidget *parent = nullptr);
    ~MountpointCreateDialog() override;

    // The typed text as it would be used: trailing blanks, then trailing
    // slashes, then leading blanks removed.
    static QString trimmedName(const QString &text);
    // Why the name cannot be used; empty for a usable one.
    static QString problemWith(const QString &name);

public slots:
    void on_submitButton_clicked();
    void on_cancelButton_clicked();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void checkName();
    void fitTexts();

    std::unique_ptr<Ui::MountpointCreateDialog> ui;
    std::function<void(QString, QString)> m_answer;
    QString m_path;
    QString m_defaultName;
    bool m_answered = false;
};
