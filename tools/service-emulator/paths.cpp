/*
 * Turns request paths into lists of checked names and back. splitEncodedPath and splitPlainPath
 * cut a path at its slashes, pass the names through isSafeName and append them in composed form
 * (NFC); joinPath does the reverse, and blobRelativePath builds a file path from a checksum. The
 * functions share no state. A refusal returns false, with the reason set through fail, and the
 * list then still holds the names accepted ahead of the bad one, so callers must check the result.
 */
#include "paths.h"

#include <QTextCodec>
#include <QUrl>

namespace yemu {

bool isSafeName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || u == 0x2028 || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return false;
        // A high half needs its low half right behind it. The pair is then skipped as a whole, or
        // the low half would be refused as unpaired in the next round.
        if (c.isHighSurrogate()) {
            if (i + 1 >= name.size() || !name.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

namespace {

bool decodeUtf8(const QByteArray &bytes, QString *out)
{
    QTextCodec *codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state;
    *out = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    // An incomplete sequence at the end counts as remaining, so a name made of the lone escape %C3
    // is refused too.
    return state.invalidChars == 0 && state.remainingChars == 0;
}

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

bool splitEncodedPath(const QByteArray &encodedPath, QStringList *names, QString *why)
{
    names->clear();
    if (encodedPath.isEmpty() || encodedPath == "/")
        return true;
    if (!encodedPath.startsWith('/'))
        return fail(why, QStringLiteral("path must start with /"));
    const QList<QByteArray> parts = encodedPath.mid(1).split('/');
    for (int i = 0; i < parts.size(); ++i) {
        const QByteArray &part = parts.at(i);
        // One trailing "/" is tolerated.
        if (part.isEmpty() && i == parts.size() - 1 && i > 0)
            break;
        QString name;
        // Decoding comes after the split: "%2F" becomes a slash inside one name, which isSafeName
        // refuses, and cannot make two names out of one.
        if (!decodeUtf8(QByteArray::fromPercentEncoding(part), &name))
            return fail(why, QStringLiteral("path is not UTF-8"));
        if (!isSafeName(name))
            return fail(why, QStringLiteral("invalid name in path"));
        names->append(name.normalized(QString::NormalizationForm_C));
    }
    return true;
}

bool splitPlainPath(const QString &path, QStringList *names, QString *why)
{
    names->clear();
    if (!path.startsWith(QLatin1Char('/')))
        return fail(why, QStringLiteral("path must start with /"));
    QStringList parts = path.mid(1).split(QLatin1Char('/'));
    if (parts.size() > 1 && parts.last().isEmpty())
        parts.removeLast();
    if (parts.size() == 1 && parts.first().isEmpty())
        return true;
    for (const QString &part : parts) {
        if (!isSafeName(part))
            return fail(why, QStringLiteral("invalid name in path"));
        names->append(part.normalized(QString::NormalizationForm_C));
    }
    return true;
}

QString joinPath(const QStringList &names)
{
    return QLatin1Char('/') + names.join(QLatin1Char('/'));
}

QString blobRelativePath(const QString &md5)
{
    if (md5.size() != 32)
        return QString();
    for (const QChar c : md5) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return QString();
    }
    return QStringLiteral("blobs/%1/%2").arg(md5.left(2), md5);
}

} // namespace yemu
