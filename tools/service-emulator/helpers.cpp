/*
 * Turns the raw text of requests into checked values and back: strings between their standard and
 * Qt forms, form bodies, byte ranges, timestamps, checksums and secrets. The functions keep no
 * state between calls apart from constant tables, so their order does not matter. A bad range or
 * an unknown brand comes back as false or an empty text, while an unreadable time becomes the
 * current one. dropConnection stands apart, as it acts on the open sockets of the whole process.
 */
#include "emulator_p.h"

namespace yemu {

std::string toStd(const QByteArray &b) { return std::string(b.constData(), size_t(b.size())); }
std::string toStd(const QString &s) { return s.toStdString(); }
QString qs(const std::string &s) { return QString::fromUtf8(s.data(), int(s.size())); }
QByteArray qb(const std::string &s) { return QByteArray(s.data(), int(s.size())); }

// The loop has no early exit: differences gather in diff, so the time taken does not tell where
// the first one lies. Empty texts never match, so an unset key accepts nothing.
bool equalSecret(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    if (x.size() != y.size() || x.isEmpty())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x.at(i) ^ y.at(i));
    return diff == 0;
}

QByteArray jsonBytes(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QUrlQuery formOf(const QByteArray &body)
{
    QByteArray text = body;
    // Done before decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a%20b%2Bc" and
    // reads as "a b+c".
    text.replace('+', "%20");
    return QUrlQuery(QString::fromUtf8(text));
}

QString formValue(const QUrlQuery &form, const char *key)
{
    return form.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

bool isSecretName(const QString &name)
{
    const QString lower = name.toLower();
    // Matches anywhere in the name, so "APIKEY" counts through "key", and so does a harmless
    // "keyword".
    for (const char *marker : {"key", "token", "secret", "password", "code", "auth"}) {
        if (lower.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

QString htmlEscape(const QString &text) { return text.toHtmlEscaped(); }

QString realmOfBrand(const QString &brand)
{
    static const QHash<QString, QString> realms = {
        {QStringLiteral("CUST"), QStringLiteral("yelvocloud")},      {QStringLiteral("PELTO"), QStringLiteral("pelto")},
        {QStringLiteral("SKARVEL"), QStringLiteral("skarvel")},      {QStringLiteral("BRISHOLM"), QStringLiteral("brisholm")},
        {QStringLiteral("ORBELIA"), QStringLiteral("orbelia")},      {QStringLiteral("MARVONA_CLOUD"), QStringLiteral("marvona_se")},
        {QStringLiteral("VOLTAGARD"), QStringLiteral("yelvocloud")}, {QStringLiteral("NORVALT"), QStringLiteral("yelvocloud")},
        {QStringLiteral("SVELTURA"), QStringLiteral("yelvocloud")},  {QStringLiteral("KALDOR"), QStringLiteral("yelvocloud")},
        {QStringLiteral("FENNIXA"), QStringLiteral("yelvocloud")},   {QStringLiteral("ORDANA_NO"), QStringLiteral("yelvocloud")},
        {QStringLiteral("KVISTEL"), QStringLiteral("yelvocloud")},
    };
    // A brand missing from the table, or written in another case, gives an empty text.
    return realms.value(brand);
}

// Closes the TCP connection of a request from under the server.
void dropConnection(quint16 localPort, int remotePort)
{
    for (int fd = 3; fd < 65536; ++fd) {
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 || local.ss_family != AF_INET)
            continue;
        // The listening socket shares the local port but has no peer, so it is passed over here.
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0)
            continue;
        const auto *l = reinterpret_cast<const sockaddr_in *>(&local);
        const auto *p = reinterpret_cast<const sockaddr_in *>(&peer);
        // The shutdown ends the connection but leaves the descriptor to its owner; closing it here
        // would free the number for reuse while the server still holds it.
        if (ntohs(l->sin_port) == localPort && ntohs(p->sin_port) == remotePort
            && p->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// Parses "bytes=a-b" or "bytes=a-" against a total size.
bool parseRange(const QByteArray &header, qint64 total, qint64 *from, qint64 *to)
{
    static const QRegularExpression re(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const auto m = re.match(QString::fromLatin1(header).trimmed());
    if (!m.hasMatch())
        return false;
    bool ok = false;
    *from = m.captured(1).toLongLong(&ok);
    if (!ok)
        return false;
    *to = m.captured(2).isEmpty() ? total - 1 : m.captured(2).toLongLong(&ok);
    if (!ok)
        return false;
    if (*to >= total)
        *to = total - 1;
    // With a total of 100, "bytes=90-200" gives 90 to 99, while "bytes=100-" is refused because
    // its start lies past the end. Empty content has no valid range.
    return *from <= *to && *from < total;
}

qint64 parseTime(const QJsonValue &v)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    const QString text = v.toString();
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    if (ok)
        return n;
    QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    // Twenty characters hold "1970-01-01T00:00:00Z"; an offset written after the "Z" is cut off.
    if (!t.isValid())
        t = QDateTime::fromString(text.left(20), Qt::ISODate);
    return t.isValid() ? t.toSecsSinceEpoch() : yclock::nowSecs();
}

qint64 parseHeaderTime(const QByteArray &value)
{
    if (value.isEmpty())
        return yclock::nowSecs();
    // "1970-01-01T00:00:00Z+00:00": the part before the offset.
    QString text = QString::fromLatin1(value);
    const int z = text.indexOf(QLatin1Char('Z'));
    if (z > 0)
        text = text.left(z + 1);
    const QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    return t.isValid() ? t.toSecsSinceEpoch() : yclock::nowSecs();
}

QString md5Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool isMd5(const QString &text)
{
    // What blobRelativePath gives no path for is no checksum, so this check and the blob paths
    // follow one rule.
    return !blobRelativePath(text).isEmpty();
}

} // namespace yemu
