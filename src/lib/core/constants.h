#pragma once

// Constant texts and sets shared by many modules. They are inline variables so
// that every translation unit that includes this header sees them built before
// any of its own static objects; nothing writes them after start-up, and any
// thread may read them without a lock.

#include <QByteArray>
#include <QChar>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

// Characters that URL path encoding leaves as they are.
inline const QByteArray url_keep_chars = QByteArrayLiteral("/:");

// Characters that URL path encoding always encodes, whatever the encoder
// would otherwise leave alone.
inline const QByteArray url_always_encode_chars = QByteArrayLiteral("%+?");

// The escapes of the characters that the file service's URLs never carry raw.
inline const QHash<QString, QString> url_escapes = {
    {QStringLiteral("+"), QStringLiteral("%2B")},
    {QStringLiteral("%"), QStringLiteral("%25")},
    {QStringLiteral("?"), QStringLiteral("%3F")},
};

// The device names that Windows reserves for files, lower case, in this order.
inline const QStringList reserved_device_names = {
    QStringLiteral("con"),  QStringLiteral("prn"),  QStringLiteral("aux"),  QStringLiteral("nul"),
    QStringLiteral("com1"), QStringLiteral("com2"), QStringLiteral("com3"), QStringLiteral("com4"),
    QStringLiteral("com5"), QStringLiteral("com6"), QStringLiteral("com7"), QStringLiteral("com8"),
    QStringLiteral("com9"), QStringLiteral("lpt1"), QStringLiteral("lpt2"), QStringLiteral("lpt3"),
    QStringLiteral("lpt4"), QStringLiteral("lpt5"), QStringLiteral("lpt6"), QStringLiteral("lpt7"),
    QStringLiteral("lpt8"), QStringLiteral("lpt9"),
};

// The characters that Windows forbids in file names: \ | > " < * ? :
// (the slash is a separator and not among them).
inline const QSet<QChar> invalid_file_name_chars = {
    QChar(92), QChar(124), QChar(62), QChar(34), QChar(60), QChar(42), QChar(63), QChar(58),
};

// Wildcard patterns ("*" matches any run of characters) of the temporary
// files that backup never picks up; matched against path components.
inline const QSet<QString> ignored_file_names = {
    QStringLiteral("*.part"),    QStringLiteral("*.tmp"),      QStringLiteral("*.~*"),
    QStringLiteral("~*"),        QStringLiteral("thumbs.db"),  QStringLiteral(".DS_Store"),
    QStringLiteral(".crdownload"),
};

// Style texts of the online browser's path bread crumb.
inline const QString breadcrumb_style = QStringLiteral("padding:0px;");
inline const QString breadcrumb_style_active = QStringLiteral("font-weight:bold;padding:0px;");

// Base address of the software-update server.
inline const QString update_server_url = QStringLiteral("https://update.yelvocloud.com");

// What the connection probe sends, unchanged, over its TCP connection.
inline const QByteArray connection_probe_request = QByteArrayLiteral(
    "GET /index.html HTTP/1.1\r\n"
    "Host: www.yelvocloud.com\r\n"
    "User-Agent: yelvoprobe\r\n"
    "\r\n");

// True when a path component matches one of `ignored_file_names`
// (case-sensitive, the pattern covering the whole name).
bool matches_ignored_file_name(const QString &name);
