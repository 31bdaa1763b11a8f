#pragma once

#include "networkrequest.h"
#include "tokenstore.h"
#include "yftplists.h"

#include <memory>

// The web service's folder share actions: list the account's shares, leave or
// dissolve one, start sharing a folder. The two changing requests fetch a web
// token from the TokenStore before they send anything, and write their
// outcome into the caller's record, which the caller reads after finished().
namespace Yftp {

struct RemoveShareRequestData
{
    QString uuid;
    int unshare = 0; // 0: the account leaves the share; otherwise it dissolves it
    Error result;
};

struct CreateShareRequestData
{
    QString path; // the folder to share, as the form names it (below the sync area, or from the account root)
    Error result;
    std::shared_ptr<YShareFolderStartRequest> answer;
};

// GET "/rest/webrest/<user>/action/listFolderShares"; 10-second idle time-out.
class listFolderSharesTask : public NetworkRequest
{
    Q_OBJECT
public:
    static constexpr qint64 MaxAnswerSize = 16LL * 1024 * 1024;
    explicit listFolderSharesTask(YNetworkAccessManager *networkAccess, QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("ListFolderShares"); }
    Error start() override;
    std::shared_ptr<SharedFolderList> result() const { return m_result; }

protected:
    void parseData(const QByteArray &data) override;

private:
    std::shared_ptr<SharedFolderList> m_result;
};

// Common ground of the changing share requests: token first, outcome into the record.
class ShareChangeRequest : public NetworkRequest
{
    Q_OBJECT
public:
    static constexpr qint64 MaxAnswerSize = 1024 * 1024;
    ShareChangeRequest(YNetworkAccessManager *networkAccess, QObject *parent);
    // Asks the token store; nothing is sent until the token is there.
    Error start() override;

public slots:
    virtual void gotToken(YToken token, Error err) = 0;

protected:
    // Fails the request with the token store's error; the record stays as it is.
    void tokenFailed(const char *loggerName, const QString &text, const Error &err);
    // Posts the form to the web action; a request that cannot be made or
    // sent ends at once with its error.
    void sendForm(const QByteArray &action, const QStringHash &query, const FormItems &form);
};

// POST "/rest/webrest/<user>/action/leaveFolderShare" (selector 0) or
// ".../unshareFolderShare", with the web token as "authToken" and the form
// "uuid=<uuid>&deleteMembersFolder=true".
class ClearShareRequest : public ShareChangeRequest
{
    Q_OBJECT
public:
    ClearShareRequest(std::shared_ptr<RemoveShareRequestData> data, YNetworkAccessManager *networkAccess,
                      QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("RemoveShareRequest"); }
    std::shared_ptr<RemoveShareRequestData> result() const { return m_data; }

public slots:
    void gotToken(YToken token, Error err) override;

protected:
    void parseData(const QByteArray &data) override;
    void handleError() override;

private:
    std::shared_ptr<RemoveShareRequestData> m_data;
    bool m_deleteConfirmed = false;
};

// POST "/rest/webrest/<user>/action/initFolderShare" with the form "path=<path>".
class CreateSharedFolderTask : public ShareChangeRequest
{
    Q_OBJECT
public:
    CreateSharedFolderTask(std::shared_ptr<CreateShareRequestData> data, YNetworkAccessManager *networkAccess,
                           QObject *parent = nullptr);
    QString description() const override { return QStringLiteral("CreateSharedFolderTask"); }
    std::shared_ptr<CreateShareRequestData> result() const { return m_data; }

public slots:
    void gotToken(YToken token, Error err) override;

protected:
    void parseData(const QByteArray &data) override;
    void handleError() override;

private:
    std::shared_ptr<CreateShareRequestData> m_data;
};

listFolderSharesTask *makeListFolderSharesTask(YNetworkAccessManager *networkAccess);
ClearShareRequest *makeClearShareRequest(std::shared_ptr<RemoveShareRequestData> data,
                                         YNetworkAccessManager *networkAccess);
CreateSharedFolderTask *makeCreateSharedFolderTask(std::shared_ptr<CreateShareRequestData> data,
                                                   YNetworkAccessManager *networkAccess);

} // namespace Yftp
