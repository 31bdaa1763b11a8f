#pragma once

// Carries a rename or move inside the sync folder to the service with one
// "mv" or "mvDir" request, then moves the row or the folder tree in the sync
// store; a move the service cannot express (a source never uploaded) becomes
// an upload of the destination, and a folder that never reached the service
// is made there anew under its new name, its folders first, then its files.

#include "error.h"
#include "yabstractevent.h"

namespace YSync {

class YUploadEvent;

class YLocalMoveEvent : public YAbstractEvent
{
    Q_OBJECT

public:
    YLocalMoveEvent(const QString &from, const QString &to, bool isFolder);
    ~YLocalMoveEvent() override;

    bool start() override;
    bool abortEvent() override;
    QString description() const override;
    int type() const override { return MoveEventType; }
    bool isLocal() const override { return true; }
    // The destination (any letter case) or a path below it.
    bool containsPath(const QString &path) override;
    YUuid uuid() const override { return YUuid(); }
    bool succeeded() const override { return m_succeeded; }

    QString fromPath() const { return m_from; }
    QString toPath() const { return m_to; }
    // a lies below from and b below to: this move covers the rename a -> b.
    bool matches(const QString &a, const QString &b) const;
    // from lies below a and to below b: the rename a -> b covers this move.
    bool matchesReverse(const QString &a, const QString &b) const;

public slots:
    void prepare();
    void startMoving();
    void finishEvent();
    void uploadEventCompleted();
    void newFolderCompleted();

private:
    void sendMove();
    void fallBackToUpload();
    void fallBackToNewFolder();
    void makeNextNewFolder();
    void replied(const QByteArray &body, Error error);

    bool m_destinationPresent = true;
    bool m_succeeded = false;
    YUploadEvent *m_upload = nullptr;
    YAbstractEvent *m_folderAdd = nullptr;
    QStringList m_newFolders; // still to make on the service, parents first
    QStringList m_newFiles;   // to upload once the folders are made
    bool m_newFolderFailed = false;
    QString m_from;
    QString m_to;
    QString m_remoteFrom;
    QString m_remoteTo;
    bool m_isFolder;
    bool m_sent = false; // the move request went out
};

} // namespace YSync
