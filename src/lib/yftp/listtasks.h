#pragma once

#include "networkrequest.h"
#include "yftplists.h"

#include <QXmlStreamReader>

#include <memory>
#include <vector>

namespace Yftp {

// The full recursive listing of a remote folder ("mode" = "list"), checked
// against the totals that the answer's headers announce.
class ModeListTask : public NetworkRequest
{
    Q_OBJECT
public:
    ModeListTask(ServerPath root, QString localPath, YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("ModeList"); }
    Error start() override;
    QString localPath() const override { return m_local; }
    std::shared_ptr<ModeListResult> result() const { return m_result; }
    static constexpr qint64 MaxAnswerSize = 512LL * 1024 * 1024;

protected:
    void parseData(const QByteArray &data) override;
    void handleError() override;

private:
    QString m_local;
    std::shared_ptr<ModeListResult> m_result;
};

// The files of the mount point whose upload the service holds as incomplete.
class IncompleteFilesTask : public NetworkRequest
{
    Q_OBJECT
public:
    IncompleteFilesTask(ServerPath root, QString localPath, YNetworkAccessManager *networkAccess,
                        QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("Incomplete check"); }
    Error start() override;
    QString localPath() const override { return m_local; }
    std::shared_ptr<FileList> result() const { return m_result; }
    static constexpr qint64 MaxAnswerSize = 64LL * 1024 * 1024;

protected:
    void parseData(const QByteArray &data) override;

private:
    QString m_local;
    std::shared_ptr<FileList> m_result;
};

// The base of the requests to the maintenance service, whose host is the
// configured "tasks" host (servicehosts.h), not the file service's.
class MaintenanceRequest : public NetworkRequest
{
    Q_OBJECT
public:
    MaintenanceRequest(YNetworkAccessManager *networkAccess, QObject *parent);
    static constexpr qint64 MaxAnswerSize = 1024 * 1024;
    // "https://<tasks host>" (or the host as configured when it names its scheme).
    static QUrl serviceBase();

protected:
    // GET of "/opin/tasks/<user>/" + tail on the maintenance host.
    Error getTasksPath(const QByteArray &encodedTail);
    QXmlStreamReader m_reader;
};

class GetMaintananceTaskTask : public MaintenanceRequest
{
    Q_OBJECT
public:
    enum TaskKind { UploadChecksums = 0, DeviceCheck = 1 };
    explicit GetMaintananceTaskTask(YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("GetMaintanceTodoListTask"); }
    Error start() override;
    // "UPLOAD_CHECKSUMS" and "DEVICE_CHECK", in the order received.
    std::vector<QString> tasks() const;

protected:
    void parseData(const QByteArray &data) override;

private:
    std::vector<int> m_tasks;
};

class GetReuploadListTask : public MaintenanceRequest
{
    Q_OBJECT
public:
    explicit GetReuploadListTask(YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("GRULT"); }
    Error start() override;
    std::vector<QString> checksums() const { return m_checksums; }

protected:
    void parseData(const QByteArray &data) override;

private:
    std::vector<QString> m_checksums;
};

} // namespace Yftp
