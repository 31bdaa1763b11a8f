/*
 * Makes text and raw bytes fit for one log line. The byte form cuts its input into UTF-8 sequences
 * and passes each valid one to the text form, so both escape control characters alike; other bytes
 * are written as hex.
 */
#include "logging.h"

namespace Log {

namespace {

void appendByte(QString &out, uchar b)
{
    out += QStringLiteral("\\x%1").arg(uint(b), 2, 16, QLatin1Char('0'));
}

} // namespace

QString escaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Escaping the backslash itself keeps a name holding the two characters "\n" apart from
        // one holding a line break.
        if (u == '\\')
            out += QStringLiteral("\\\\");
        else if (u == '\n')
            out += QStringLiteral("\\n");
        else if (u == '\r')
            out += QStringLiteral("\\r");
        else if (u == '\t')
            out += QStringLiteral("\\t");
        else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString escaped(const QByteArray &raw)
{
    QString out;
    int i = 0;
    const int n = raw.size();
    while (i < n) {
        const uchar b = uchar(raw.at(i));
        int len = 0;
        // The lead byte gives the length; a stray continuation byte, 0xc0, 0xc1 or anything above
        // 0xf4 leaves it 0, which means invalid.
        if (b < 0x80)
            len = 1;
        else if ((b & 0xe0) == 0xc0 && b >= 0xc2)
            len = 2;
        else if ((b & 0xf0) == 0xe0)
            len = 3;
        else if ((b & 0xf8) == 0xf0 && b <= 0xf4)
            len = 4;
        bool valid = len > 0 && i + len <= n;
        for (int k = 1; valid && k < len; ++k)
            valid = (uchar(raw.at(i + k)) & 0xc0) == 0x80;
        if (valid && len > 1) {
            // Overlong forms and surrogates are no valid UTF-8 either.
            const QString decoded = QString::fromUtf8(raw.constData() + i, len);
            // The bytes e0 80 80 pass the checks above, but do not come back the same from
            // decoding and encoding.
            valid = decoded.toUtf8() == raw.mid(i, len);
        }
        if (!valid) {
            appendByte(out, b);
            // Only one byte is given up, so c3 28 yields "\xc3" and then "(".
            ++i;
            continue;
        }
        out += escaped(QString::fromUtf8(raw.constData() + i, len));
        i += len;
    }
    return out;
}

} // namespace Log
