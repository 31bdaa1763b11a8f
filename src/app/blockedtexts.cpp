/*
 * Turns the kind of a blocked sync operation into text for the user. Both public functions switch
 * over the same kinds, one giving a title and the other a sentence with advice, and a new kind
 * needs a case in each. Product name and page links are looked up on every call, so the text
 * follows what the tray knows at that moment.
 */
#include "blockedtexts.h"

#include "trayholder.h"
#include "whitelabel.h"
#include "ywsystemtray.h"

#include <QObject>
#include <QUrl>

namespace {

QString product()
{
    return WhiteLabel::instance()->productName();
}

// The words as a link to the page of the tray's link kind, when the service
// named an http(s) page for it; the words alone otherwise.
QString linked(int kind, const QString &words)
{
    // The tray may not exist yet. An empty address gives an invalid QUrl, so that case ends in the
    // plain words as well.
    YWSystemTray *tray = trayInstance();
    const QUrl page(tray ? tray->links().link(kind) : QString());
    if (!page.isValid() || page.host().isEmpty() ||
        (page.scheme() != QLatin1String("https") && page.scheme() != QLatin1String("http")))
        return words;
    // Both values go into one arg call, which fills the places in a single pass. With chained
    // calls, a "%20" in the encoded address could be taken for a place marker. Escaping turns "&"
    // into "&amp;" and keeps a quote from ending the attribute.
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(page.toString(QUrl::FullyEncoded).toHtmlEscaped(), words);
}

} // namespace

QString blockedShortText(blockitem::block_action kind)
{
    switch (kind) {
    case blockitem::DeleteFile:
        return QObject::tr("Failed to delete file.");
    case blockitem::DeleteFolder:
        return QObject::tr("Failed to delete folder.");
    case blockitem::UploadFile:
        return QObject::tr("Failed to uploaded file.");
    case blockitem::UploadNoCapacity:
        return QObject::tr("Your %1 account is full.").arg(product());
    // Both download kinds share this title; only the long text tells them apart.
    case blockitem::Download:
    case blockitem::DownloadNotFound:
        return QObject::tr("Failed to download file.");
    case blockitem::NoSpaceOnDevice:
        return QObject::tr("There is no free space on the device.");
    // Catches kinds without a text of their own; a value of 42 reads "Unknown error 42".
    default:
        return QObject::tr("Unknown error %1").arg(int(kind));
    }
}

// The support and account-settings pages are links once the tray knows their
// addresses, and plain words before.
QString blockedLongText(blockitem::block_action kind)
{
    // The result can contain an anchor element, so whatever shows it has to treat it as rich text
    // if the link is to work.
    switch (kind) {
    case blockitem::DeleteFile:
        return QObject::tr("The file couldn't be deleted. It's possible that the file is open in a different program "
                           "running on your computer. If you close the program %1 should be able to delete the file..")
            .arg(product());
    case blockitem::DeleteFolder:
        return QObject::tr("The folder couldn't be deleted. It's possible it contains a file that it's open in a "
                           "different program running on your computer. If you close the program %1 should be able "
                           "to delete the folder..")
            .arg(product());
    case blockitem::UploadFile:
        return QObject::tr("The file couldn't be uploaded. The upload will be re-tried automatically. If the problem "
                           "persists, %1.")
            .arg(linked(YelvoLinks::Support, QObject::tr("contact support")));
    case blockitem::UploadNoCapacity:
        // The product name and the link are filled in together, so percent signs in the link's
        // address are not read as place markers.
        return QObject::tr("Your %1 account is full and you need to upgrade your subscription to continue uploading "
                           "files. Go to your %2 to upgrade.")
            .arg(product(), linked(YelvoLinks::Upgrade, QObject::tr("account settings")));
    case blockitem::Download:
        return QObject::tr("Failed to download the file from server. The download will be re-tried automatically. If "
                           "the problem persists, %1.")
            .arg(linked(YelvoLinks::Support, QObject::tr("contact support")));
    case blockitem::DownloadNotFound:
        return QObject::tr("Failed to download the file from server. It's possible that the file is temporary "
                           "unavailable, and the download will be re-tried automatically. If the problem persists, "
                           "%1.")
            .arg(linked(YelvoLinks::Support, QObject::tr("contact support")));
    case blockitem::NoSpaceOnDevice:
        return QObject::tr("Failed to download file because your device/hard drive is full. The file will not be "
                           "downloaded until you free up enough space for the file.");
    default:
        return QStringLiteral("Unknown error %1").arg(int(kind));
    }
}
