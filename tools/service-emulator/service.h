#pragma once

#include "answers.h"
#include "store.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <functional>

// The service areas that live outside emulator.cpp see a request and give
// their answer through these two plain values; the server code in
// emulator.cpp turns them into HTTP. Every function here runs with the
// state lock held.
namespace yemu {

struct Request
{
    QString method;
    QStringList names; // the decoded path names
    QUrlQuery query;
    QByteArray body;
    QString user;   // the signed-in account; empty when the request carries none
    QString device; // the device that sends it ("X-Yfs-DeviceName-Base64"); empty when unknown
    QString base;   // "http(s)://127.0.0.1:<port>"
    std::function<QByteArray(const char *)> header = [](const char *) { return QByteArray(); };
};

struct Answer
{
    int status = 200;
    QByteArray body;
    QByteArray type = "application/xml";
    QList<QPair<QByteArray, QByteArray>> headers;
    // Set on a refusal: the error document of the endpoint is written with it.
    QString error;

    static Answer xml(const QByteArray &body, int status = 200)
    {
        Answer a;
        a.status = status;
        a.body = body;
        return a;
    }
    static Answer html(const QString &page, int status = 200)
    {
        Answer a;
        a.status = status;
        a.body = page.toUtf8();
        a.type = "text/html; charset=utf-8";
        return a;
    }
    static Answer fail(int status, const QString &message)
    {
        Answer a;
        a.status = status;
        a.error = message;
        return a;
    }
};

// The device name a client sends with its requests: "X-Yfs-DeviceName-Base64",
// else "X-Yfs-DeviceName"; empty when neither is a usable name.
QString requestDevice(const QByteArray &base64Name, const QByteArray &plainName);

// ----- sync-area and tree operations (syncops.cpp) -----

// How the entries of a share show to a member who reached them through the
// member's own sync area (Store::resolve gave share); no view otherwise.
xml::PathView memberView(const QString &user, const std::optional<Share> &share);

// A POST below "/yfs" that changes the tree: "dl", "dlDir", "rs", "mkDir",
// "mv", "mvDir". names are the request's (user first), before the member
// view is applied. Gives no answer (status 0) for any other POST.
Answer treeChange(Store &store, const Request &request, const QStringList &names);

// What a second device of an account changes, as the admin path and the
// command line name it: "put" (content), "mkdir", "rm", "mv" (target). A
// path without a leading "/<user>/" is taken below the account's sync area.
struct DeviceChange
{
    QString user;
    QString device;
    QString op;
    QString path;
    QString target;
    QByteArray content;
    qint64 modified = 0; // 0: now
};
bool applyDeviceChange(Store &store, const DeviceChange &change, QString *why);

// ----- shares (shares.cpp) -----

// "/rest/webrest/<user>/action/<action>": listFolderShares, initFolderShare,
// unshareFolderShare, leaveFolderShare. request.user is signed in and is the
// user of the path.
Answer shareAction(Store &store, const Request &request, const QString &action);

// The shares of others that the user is a member of and that sit below root
// in the user's own tree, for a listing of root.
xml::Grafts sharesBelow(Store &store, const QString &user, const QString &root);
// The folders of the shares the user is a member of whose place in the user's
// sync area is directly in folder, each with the path of that place.
QVector<Node> sharesPlacedIn(Store &store, const QString &user, const QString &folder);

// The share pages of the web site: "/share/newFolderShare" and "/share/edit"
// with the query item "uuid". Signed in by a bearer token or the page's own
// session cookie; without either they show a sign-in form.
Answer sharePage(Store &store, const Request &request);

} // namespace yemu
