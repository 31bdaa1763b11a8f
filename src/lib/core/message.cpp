/*
 * Turns a message type number into a fixed text for log lines.
 */
#include "message.h"

QString message_type_name(int type)
{
    // The switch runs on a plain int, so the compiler does not point out an enumerator without a
    // case: a type added to Message::Type reads as "Message::None" until it is given one here.
    switch (type) {
    case Message::MountpointMessage: return QStringLiteral("Message::MountpointMessage");
    case Message::ScanManager: return QStringLiteral("Message::ScanManager");
    case Message::Downloader: return QStringLiteral("Message::Downloader");
    case Message::NetworkManager: return QStringLiteral("Message::NetworkManager");
    case Message::SyncManager: return QStringLiteral("Message::SyncManager");
    case Message::Task: return QStringLiteral("Message::Task");
    case Message::ExceptionManager: return QStringLiteral("Message::ExceptionManager");
    case Message::UploadError: return QStringLiteral("Message::UploadError");
    case Message::ShellManager: return QStringLiteral("Message::ShellManager");
    case Message::JobManager: return QStringLiteral("Message::JobManager");
    default: return QStringLiteral("Message::None");
    }
}
