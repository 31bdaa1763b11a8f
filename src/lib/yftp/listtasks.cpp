/*
 * Requests folder listings from the file service and work lists from the maintenance service, and
 * collects each answer in a result for the caller to read afterwards. A start() encodes its path,
 * returns the encoder's error when that comes out empty, and otherwise calls get(), which sends
 * once a token has arrived. The base class then passes the body of a successful answer to
 * parseData() and calls handleError() whatever the outcome. The maintenance requests share a path
 * builder and pick the text of one element name out of the XML.
 */
#include "listtasks.h"

#include "accountuser.h"
#include "requesturl.h"
#include "servertasks.h"
#include "servicehosts.h"
#include "tokendestination.h"
#include "yftpxml.h"

#include <mutex>

#include <log4cxx/logger.h>

namespace Yftp {

namespace {

const log4cxx::LoggerPtr &modeListLogger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("MODELIST");
    return l;
}

// Gives -1 for a header that is absent or not a number, which keeps it apart from an announced
// total of 0. Names are passed in lower case because networkFinished() stores them that way.
int headerCount(const QHash<QString, QString> &headers, const QString &name)
{
    bool ok = false;
    const int value = headers.value(name).toInt(&ok);
    return ok ? value : -1;
}

} // namespace

ModeListTask::ModeListTask(ServerPath root, QString localPath, YNetworkAccessManager *networkAccess, QObject *parent)
    : NetworkRequest(std::move(root), networkAccess, parent),
      m_local(std::move(localPath)),
      m_result(std::make_shared<ModeListResult>())
{
    m_result->setUserName(signedInUserName());
    m_result->addPathTranslation(syncAreaPath);
    setMaxBodySize(MaxAnswerSize);
}

Error ModeListTask::start()
{
    Error error;
    const QByteArray path = encodeRootPath(root(), belowRoot(root(), root().toRemotePath(m_local)), &error);
    if (path.isEmpty())
        return error;
    // These are idle seconds: any progress of the transfer starts the count again, so a long
    // listing may take more than 330 in all.
    setTimeout(330);
    return get(buildRequest(buildUrlEncoded(path, {{QStringLiteral("mode"), QStringLiteral("list")}}, true)));
}

void ModeListTask::parseData(const QByteArray &data)
{
    restartIdleClock();
    m_result->read(data);
    m_result->finish();
}

// Compares the parsed listing with the totals in the headers. This also runs after a failed
// answer, so the test for an existing error keeps a time-out or cancel from being replaced by the
// count message. An error set here is seen by replyGone() and can lead to a retry.
void ModeListTask::handleError()
{
    const int files = headerCount(replyHeaders(), QStringLiteral("path_list_total_files"));
    const int folders = headerCount(replyHeaders(), QStringLiteral("path_list_total_folders"));
    m_result->setExpected(files, folders);
    if (!m_result->isComplete() && !error().isError()) {
        const ModeListData &d = *m_result->data();
        // Deleted entries count as received: 10 live and 2 deleted files are reported as 12 files.
        setError(Error(Error::UnkownError, QStringLiteral("Invalid data: expected: %1 files, %2 folders. got: %3 files, "
                                                          "%4 folders")
                                               .arg(files)
                                               .arg(folders)
                                               .arg(d.fileCount + d.deletedFileCount)
                                               .arg(d.folderCount + d.deletedFolderCount)));
        return;
    }
    LOG4CXX_DEBUG(modeListLogger(), QStringLiteral("OK @ %1 files & %2 folders").arg(files).arg(folders).toStdString());
}

IncompleteFilesTask::IncompleteFilesTask(ServerPath root, QString localPath, YNetworkAccessManager *networkAccess,
                                         QObject *parent)
    : NetworkRequest(std::move(root), networkAccess, parent),
      m_local(std::move(localPath)),
      m_result(std::make_shared<FileList>())
{
    setTimeout(60);
    setMaxBodySize(MaxAnswerSize);
}

Error IncompleteFilesTask::start()
{
    Error error;
    // The empty relative path asks for the root itself; m_local is not part of the request.
    const QByteArray path = encodeRootPath(root(), QString(), &error);
    if (path.isEmpty())
        return error;
    return get(buildRequest(buildUrlEncoded(path, {{QStringLiteral("mode"), QStringLiteral("ic")}}, true)));
}

void IncompleteFilesTask::parseData(const QByteArray &data)
{
    m_result->read(data);
    m_result->finish();
}

// --- maintenance service ------------------------------------------------------

MaintenanceRequest::MaintenanceRequest(YNetworkAccessManager *networkAccess, QObject *parent)
    : NetworkRequest(ServerPath(), networkAccess, parent)
{
    setMaxBodySize(MaxAnswerSize);
    static std::once_flag registered;
    // The first maintenance request registers for the whole process. This has to come before
    // get(), since sendWithToken() checks the destination before it attaches the token.
    std::call_once(registered, [] {
        // The maintenance host receives the account's token like the file service.
        ytoken::setOriginProvider(QStringLiteral("maintenance"), [] { return QList<QUrl>{serviceBase()}; });
    });
}

QUrl MaintenanceRequest::serviceBase()
{
    const QString host = serviceHosts().tasks;
    if (host.startsWith(QLatin1String("https://")) || host.startsWith(QLatin1String("http://")))
        return QUrl(host);
    return QUrl(QStringLiteral("https://") + host);
}

// A path or query in the configured base is dropped. No slash is added between the parts, so the
// user path and the tail must each bring a leading one. Joining encoded bytes and reading them
// with fromEncoded() keeps escapes from being encoded twice.
Error MaintenanceRequest::getTasksPath(const QByteArray &encodedTail)
{
    Error error;
    const QByteArray user = encodeUserPath(QString(), &error);
    if (user.isEmpty())
        return error;
    const QUrl base = serviceBase();
    QUrl url = QUrl::fromEncoded(base.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::StripTrailingSlash)
                                 + "/opin/tasks" + user + encodedTail);
    QNetworkRequest request = buildRequest(url);
    request.setRawHeader("Accept", "application/xml");
    return get(request);
}

GetMaintananceTaskTask::GetMaintananceTaskTask(YNetworkAccessManager *networkAccess, QObject *parent)
    : MaintenanceRequest(networkAccess, parent)
{
}

Error GetMaintananceTaskTask::start()
{
    return getTasksPath("/getTasks");
}

// Looks one token past a clientTask start tag. An empty element has no characters there and adds
// nothing, an unknown name is passed over and a repeated one is stored again. An XML error ends
// the loop; names already found stay.
void GetMaintananceTaskTask::parseData(const QByteArray &data)
{
    m_reader.addData(data);
    while (!m_reader.atEnd() && !m_reader.hasError()) {
        m_reader.readNext();
        if (m_reader.isStartElement() && m_reader.name() == QLatin1String("clientTask")) {
            m_reader.readNext();
            if (!m_reader.isCharacters())
                continue;
            const QString text = m_reader.text().toString();
            if (text.compare(QLatin1String("UPLOAD_CHECKSUMS"), Qt::CaseInsensitive) == 0)
                m_tasks.push_back(UploadChecksums);
            else if (text.compare(QLatin1String("DEVICE_CHECK"), Qt::CaseInsensitive) == 0)
                m_tasks.push_back(DeviceCheck);
        }
    }
}

// Gives back fixed upper-case names, so a received "device_check" comes out as "DEVICE_CHECK".
std::vector<QString> GetMaintananceTaskTask::tasks() const
{
    std::vector<QString> out;
    for (int kind : m_tasks)
        out.push_back(kind == UploadChecksums ? QStringLiteral("UPLOAD_CHECKSUMS") : QStringLiteral("DEVICE_CHECK"));
    return out;
}

GetReuploadListTask::GetReuploadListTask(YNetworkAccessManager *networkAccess, QObject *parent)
    : MaintenanceRequest(networkAccess, parent)
{
}

Error GetReuploadListTask::start()
{
    return getTasksPath("/UPLOAD_CHECKSUMS/getInfo");
}

// Keeps the text as received, without trimming or changing case; an empty element adds nothing.
void GetReuploadListTask::parseData(const QByteArray &data)
{
    m_reader.addData(data);
    while (!m_reader.atEnd() && !m_reader.hasError()) {
        m_reader.readNext();
        if (m_reader.isStartElement() && m_reader.name() == QLatin1String("checksum")) {
            m_reader.readNext();
            if (m_reader.isCharacters())
                m_checksums.push_back(m_reader.text().toString());
        }
    }
}

} // namespace Yftp
