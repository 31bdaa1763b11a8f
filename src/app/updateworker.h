#pragma once

#include "clientversion.h"
#include "count.h"
#include "error.h"
#include "yftptypes.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkReply;
class YNetworkAccessManager;

namespace yfs {
class FileSystem;
}

// The updater's hands, on a thread of their own: the channel check, the
// download of the installer and its script into the private temporary
// folder, and the start of the install step.
//
// A download goes to a fresh private file next to its final name and takes
// that name only when its size and MD5 equal what the channel lists; a file
// already in place is kept only when it matches the same way. The install
// step checks both files again and starts the channel's script with
// "/bin/sh <script> <installer>", detached, from the temporary folder.
class UpdateWorker : public QObject
{
    Q_OBJECT

public:
    // How the install step starts its helper and ends the program; tests
    // put recorders in their place.
    using Starter = std::function<bool(const QString &program, const QStringList &arguments, const QString &folder)>;
    using Quitter = std::function<void()>;

    UpdateWorker(const QString &channelKey, const QString &channel, const QString &tempDir,
                 const QByteArray &userAgent, const ClientVersion &current, const QString &serverBase,
                 QObject *parent = nullptr);
    ~UpdateWorker() override;

    void setStarter(Starter starter) { m_starter = std::move(starter); }
    void setQuitter(Quitter quitter) { m_quitter = std::move(quitter); }
    void setFileSystem(std::shared_ptr<yfs::FileSystem> fs);

    // Version text not empty, and each of the four entries with a size and
    // a 32-character MD5.
    static bool isComplete(const Yftp::Channel &channel);
    // A name that stays inside its folder: one path part, no "." or "..",
    // no separators or control characters.
    static bool isPlainFileName(const QString &name);
    // Whether the file at path has exactly this size and MD5 (hex, any letter case).
    static bool fileMatches(yfs::FileSystem &fs, const QString &path, qint64 size, const QString &md5);

    // How often a check that met a disabled network access is renewed before it gives up.
    static constexpr int MaxNetworkRenewals = 5;

public slots:
    void start_check();
    void start_download(Yftp::Channel channel);
    void start_update(Yftp::Channel channel);
    void finished(int id);

signals:
    void done(Yftp::Channel channel);
    void downloadCompleted(Yftp::Channel channel, Error err);
    void downloadProgress(Count c, Count t);
    // The install step could not start; the program keeps running.
    void updateFailed(Error err);

private:
    struct Transfer;

    void ensureNetworkAccess();
    void beginTransfer(const Yftp::ChannelFile &entry);
    void readInto(Transfer &t);
    void transferFinished(Transfer *t);
    void countDone(const Yftp::ChannelFile &entry, bool failed);
    void progressOrComplete();
    void complete();

    QString m_channelKey;
    QString m_channel;
    QString m_tempDir;
    QByteArray m_userAgent;
    ClientVersion m_current;
    QString m_serverBase;
    std::shared_ptr<yfs::FileSystem> m_fs;
    Starter m_starter;
    Quitter m_quitter;

    YNetworkAccessManager *m_networkAccess = nullptr;
    bool m_renewNetworkAccess = false;
    int m_renewals = 0;

    // The download in progress and one waiting behind it.
    bool m_downloading = false;
    Yftp::Channel m_downloadChannel;
    std::optional<Yftp::Channel> m_pendingDownload;
    std::vector<std::unique_ptr<Transfer>> m_transfers;
    int m_filesDone = 0;
    qint64 m_bytesDone = 0;
    int m_filesTotal = 0;
    qint64 m_bytesTotal = 0;
    int m_errors = 0;
    qint64 m_bytesFailed = 0;
};
