#pragma once

#include "servertasks.h"

#include <memory>

namespace Yftp {

// The caller's data of one copy by checksum; the request only carries it.
struct CphashRequestData
{
    virtual ~CphashRequestData() = default;
};

// Asks the service to make the file at its backup place from content it
// already stores under the same MD5, so the bytes need not travel again.
// Sent again (at most twice) after a 500, a 400 naming the unique-mount-point
// exception or a 409 naming a constraint violation.
class CphashTask : public ServerTask
{
    Q_OBJECT
public:
    CphashTask(ServerPath root, FileMetaData file, std::shared_ptr<CphashRequestData> data,
               YNetworkAccessManager *networkAccess, QObject *parent = nullptr);

    QString description() const override;
    Error start() override;
    QStringHash metadata() const override;
    QString localPath() const override { return m_file.localPath; }
    File file() const { return m_result; }
    std::shared_ptr<CphashRequestData> requestData() const { return m_data; }

    // "YCreated", "YModified", "YMd5" and "YSize" from the record.
    static void addMetadataHeaders(const FileMetaData &file, QNetworkRequest &request);
    // A time as those headers write it: "1970-01-01T00:00:00Z+00:00" for 0.
    static QByteArray headerTime(uint seconds);

protected:
    void parseData(const QByteArray &data) override;
    bool retry() override;
    void resetForRetry() override;

private:
    FileMetaData m_file;
    std::shared_ptr<CphashRequestData> m_data;
    File m_result;
};

} // namespace Yftp
