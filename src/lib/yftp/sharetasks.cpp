/*
 * Sends the folder share requests and turns their answers into results or errors. The listing goes
 * out as a GET straight from start() and fills one SharedFolderList. The changing requests go
 * through ShareChangeRequest instead: start() asks the TokenStore, gotToken() runs later and calls
 * sendForm(), and parseData() reads the answer. Failures met after start() has returned are
 * reported through setError(), and handleError() copies the error into the record shared with the
 * caller.
 */
#include "sharetasks.h"

#include "accountuser.h"
#include "formbody.h"
#include "logging.h"
#include "requestfactories.h"
#include "yftpxml.h"

#include <QPointer>
#include <QXmlStreamReader>

namespace Yftp {

// ---------------------------------------------------------------- listFolderSharesTask

listFolderSharesTask::listFolderSharesTask(YNetworkAccessManager *networkAccess, QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent),
      m_result(std::make_shared<SharedFolderList>(signedInUserName()))
{
    setTimeout(10);
    setMaxBodySize(MaxAnswerSize);
}

Error listFolderSharesTask::start()
{
    Error error;
    const QByteArray user = encodeUserPath(QStringLiteral("/action/listFolderShares"), &error);
    // An empty path means the user name could not be encoded; the reason is in error and nothing
    // is sent.
    if (user.isEmpty())
        return error;
    return get(buildRequest(buildUrlEncoded("/rest/webrest" + user, QStringHash(), false)));
}

void listFolderSharesTask::parseData(const QByteArray &data)
{
    // The error is tested only after finish(), so a problem raised by either call fails the task.
    m_result->read(data);
    m_result->finish();
    // A listing that cannot be read whole is no listing: the caller must not
    // take the shares read so far for all of them.
    if (m_result->error().isError())
        setError(Error(Error::XmlError, QStringLiteral("Unreadable share list: %1").arg(m_result->error().message())));
}

// ---------------------------------------------------------------- ShareChangeRequest

ShareChangeRequest::ShareChangeRequest(YNetworkAccessManager *networkAccess, QObject *parent)
    : NetworkRequest(ServerPath(QString(), QString(), QString()), networkAccess, parent)
{
    // This is the limit of ShareChangeRequest, 1,048,576 bytes, a sixteenth of what the listing
    // may take.
    setMaxBodySize(MaxAnswerSize);
}

// The returned Error covers only a missing store. Success here means that the token was asked for,
// not that anything was sent; later failures end the request through tokenFailed() or sendForm().
Error ShareChangeRequest::start()
{
    TokenStore *store = TokenStore::instance();
    if (!store)
        return setError(Error(Error::UnkownError, QStringLiteral("No token store")));
    // The store answers on this request's thread, and not at all once the
    // request is gone.
    QPointer<ShareChangeRequest> self(this);
    store->getToken(this, [self](YToken token, Error err) {
        if (self)
            self->gotToken(token, err);
    });
    return Error();
}

void ShareChangeRequest::tokenFailed(const char *loggerName, const QString &text, const Error &err)
{
    YLOG_WARN(log4cxx::Logger::getLogger(loggerName), "%1", text);
    // The store's own error goes to the caller and the text only to the log. The text becomes the
    // error message when err holds no error. The error is set before finish() so that it is in
    // place when the request ends.
    setError(err.isError() ? err : Error(Error::UnkownError, text));
    finish();
}

// Runs after start() has returned, so there is no caller left to return an Error to. Each failure
// is therefore set on the request, which is then finished here.
void ShareChangeRequest::sendForm(const QByteArray &action, const QStringHash &query, const FormItems &form)
{
    Error error;
    const QByteArray user = encodeUserPath(QStringLiteral("/action/") + QString::fromLatin1(action), &error);
    if (user.isEmpty()) {
        setError(error);
        return finish();
    }
    const Error sent = postForm(buildRequest(buildUrlEncoded("/rest/webrest" + user, query, false)), form);
    // If postForm() has already ended the request, its error stands and finish() is not called a
    // second time.
    if (sent.isError() && !isFinished()) {
        setError(sent);
        finish();
    }
}

// ---------------------------------------------------------------- ClearShareRequest

ClearShareRequest::ClearShareRequest(std::shared_ptr<RemoveShareRequestData> data,
                                     YNetworkAccessManager *networkAccess, QObject *parent)
    : ShareChangeRequest(networkAccess, parent),
      m_data(data ? std::move(data) : std::make_shared<RemoveShareRequestData>())
{
}

void ClearShareRequest::gotToken(YToken token, Error err)
{
    // The token answer comes later, and the request may have ended in the meantime; a finished
    // request must not post.
    if (isFinished())
        return;
    if (err.isError())
        return tokenFailed("RSR", QStringLiteral("Unable to get token for remove share request"), err);
    const QByteArray action = m_data->unshare != 0 ? "unshareFolderShare" : "leaveFolderShare";
    // Through the one form encoder: "&" or "=" in the uuid cannot add an item.
    sendForm(action, {{QStringLiteral("authToken"), token.token}},
             FormItems{{QStringLiteral("uuid"), m_data->uuid},
                       {QStringLiteral("deleteMembersFolder"), QStringLiteral("true")}});
}

// With unshare at 1 the answer has to confirm the deletion, otherwise the request fails. With
// unshare at 0, leaving the share, the answer is read but an unconfirmed deletion is no error.
void ClearShareRequest::parseData(const QByteArray &data)
{
    QXmlStreamReader reader(data);
    const SharedFolderInfo info = readSharedFolder(reader, signedInUserName());
    m_deleteConfirmed = isDeleteSuccess(info);
    if (m_data->unshare == 1 && !m_deleteConfirmed)
        setError(Error(QStringLiteral("Shared folder was not unshared as expected")));
}

void ClearShareRequest::handleError()
{
    // m_data is never null: the constructor puts a fresh record in place of a null one, which the
    // caller can reach through result().
    m_data->result = error();
}

// ---------------------------------------------------------------- CreateSharedFolderTask

CreateSharedFolderTask::CreateSharedFolderTask(std::shared_ptr<CreateShareRequestData> data,
                                               YNetworkAccessManager *networkAccess, QObject *parent)
    : ShareChangeRequest(networkAccess, parent),
      m_data(data ? std::move(data) : std::make_shared<CreateShareRequestData>())
{
}

void CreateSharedFolderTask::gotToken(YToken, Error err)
{
    if (isFinished())
        return;
    if (err.isError())
        return tokenFailed("CSFT", QStringLiteral("Unable to get token for share request"), err);
    sendForm("initFolderShare", QStringHash(), FormItems{{QStringLiteral("path"), m_data->path}});
}

void CreateSharedFolderTask::parseData(const QByteArray &data)
{
    QXmlStreamReader reader(data);
    // The answer pointer starts out null and is set only here, so code reading the record must
    // test it before use.
    m_data->answer = std::make_shared<YShareFolderStartRequest>(readShareFolderStart(reader));
}

void CreateSharedFolderTask::handleError()
{
    m_data->result = error();
}

// ---------------------------------------------------------------- factories

listFolderSharesTask *makeListFolderSharesTask(YNetworkAccessManager *networkAccess)
{
    return makeTask<listFolderSharesTask>(networkAccess);
}

ClearShareRequest *makeClearShareRequest(std::shared_ptr<RemoveShareRequestData> data,
                                         YNetworkAccessManager *networkAccess)
{
    // The record is shared, not copied: a caller that keeps its own pointer sees the outcome
    // there, and one that gave its pointer away reads it through result().
    return makeTask<ClearShareRequest>(std::move(data), networkAccess);
}

CreateSharedFolderTask *makeCreateSharedFolderTask(std::shared_ptr<CreateShareRequestData> data,
                                                   YNetworkAccessManager *networkAccess)
{
    return makeTask<CreateSharedFolderTask>(std::move(data), networkAccess);
}

} // namespace Yftp
