/*
 * Sends one POST that carries a file's MD5, size and times instead of its content, and reads the
 * service's answer into a File. start() checks the record before anything is sent, builds the
 * address from the root and the file's remote path, and adds the metadata headers. A good answer
 * goes through parseData(); after a failed one retry() decides by code and message, and
 * resetForRetry() runs start() again, so the same checks hold for the new try.
 */
#include "cphashtask.h"

#include "filesystem.h"
#include "requesturl.h"
#include "yftpxml.h"

#include <QDateTime>
#include <QDebug>
#include <QTime>
#include <QXmlStreamReader>

#include <log4cxx/logger.h>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("CPHASH");
    return l;
}

} // namespace

CphashTask::CphashTask(ServerPath root, FileMetaData file, std::shared_ptr<CphashRequestData> data,
                       YNetworkAccessManager *networkAccess, QObject *parent)
    : ServerTask(std::move(root), networkAccess, parent), m_file(std::move(file)), m_data(std::move(data))
{
    setMaxRetries(2);
}

QString CphashTask::description() const
{
    return QStringLiteral("Cphash %1").arg(fileRemotePath(root(), m_file));
}

QStringHash CphashTask::metadata() const
{
    return QStringHash{{QStringLiteral("cphash-local-path"), m_file.localPath},
                       {QStringLiteral("cphash-local-size"), QString::number(m_file.size)}};
}

Error CphashTask::start()
{
    if (inFlight())
        return Error(Error::AlreadyStarted, QString());
    // currentPath, when set, is the place looked at, while the log and the metadata go on naming
    // localPath. With request data from the caller the existence check is skipped.
    const QString present = m_file.currentPath.isEmpty() ? m_file.localPath : m_file.currentPath;
    if (!m_data && !FileSystem::ExistsAnyNormalization(present)) {
        LOG4CXX_TRACE(logger(), QStringLiteral("Nope. does not exist anymore : %1").arg(m_file.localPath).toStdString());
        return Error(Error::DoesNotExist, QString());
    }
    if (m_file.checksum.isEmpty()) {
        LOG4CXX_TRACE(logger(), QStringLiteral("Nope. Checksum cannot be null : %1").arg(present).toStdString());
        return Error(QStringLiteral("Checksum cannot be null"));
    }
    Error error;
    const QByteArray path = encodeRootPath(root(), belowRoot(root(), fileRemotePath(root(), m_file)), &error);
    if (path.isEmpty())
        return error;
    QNetworkRequest request =
        buildRequest(buildUrlEncoded(path, {{QStringLiteral("cphash"), m_file.checksum}}, true));
    addMetadataHeaders(m_file, request);
    return postRequest(request);
}

void CphashTask::parseData(const QByteArray &data)
{
    QXmlStreamReader reader(data);
    m_result = readFile(reader);
}

bool CphashTask::retry()
{
    // A no from the base class is final; the codes below only narrow what it would repeat. A 409
    // without the constraint text is not sent again, a 500 is whatever its message.
    if (!NetworkRequest::retry())
        return false;
    const ServerError e = serverError();
    if (e.code == 400 && e.message.contains(QLatin1String("UniqueMountPointException")))
        return true;
    if (e.code == 409 && e.message.contains(QLatin1String("org.hibernate.exception.ConstraintViolationException")))
        return true;
    return e.code == 500;
}

void CphashTask::resetForRetry()
{
    ServerTask::resetForRetry();
    // Cleared before the new try, so that file() does not hand out an earlier answer if this one
    // fails.
    m_result = File();
    qDebug() << "Retrying" << fileRemotePath(root(), m_file);
    const Error started = start();
    if (started.isError()) {
        // Nothing was sent: the request ends with the refusal.
        setError(started);
        finish();
    }
}

QByteArray CphashTask::headerTime(uint seconds)
{
    // In UTC the ISO form already ends in "Z", and the offset comes after it: 86400 gives
    // "1970-01-02T00:00:00Z+00:00".
    const QDateTime time = QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC);
    return (time.toString(Qt::ISODate) + QLatin1Char('+') + QTime(0, 0).toString(QStringLiteral("hh:mm"))).toLatin1();
}

void CphashTask::addMetadataHeaders(const FileMetaData &file, QNetworkRequest &request)
{
    request.setRawHeader("YCreated", headerTime(file.created));
    request.setRawHeader("YModified", headerTime(file.modified));
    request.setRawHeader("YMd5", file.checksum.toLatin1());
    request.setRawHeader("YSize", QByteArray::number(file.size));
}

} // namespace Yftp
