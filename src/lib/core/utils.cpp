/*
 * Gathers small helpers that keep little or no state: random text, durations, sizes and rates for
 * display, clock and environment access, character checks on names, URL encoding, and redaction of
 * secrets before logging. Display texts go through tr(). The redaction functions share
 * is_secret_name(), so a name added there takes effect for URLs and message bodies alike.
 */
#include "utils.h"

#include "clock.h"
#include "constants.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QMutex>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QWaitCondition>

#include <cstdlib>

#include "processmemory.h"
#include "systemlocale.h"

namespace {

// The modulus in random_chars() is the length of this text without its closing zero; change both
// together.
const char kRandomAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

QString tr(const char *text)
{
    return QCoreApplication::translate("Utils", text);
}

} // namespace

// Writes exactly n characters and no closing zero, so the buffer needs room for n and the caller
// must know the length.
void random_chars(char *buffer, int n)
{
    for (int i = 0; i < n; ++i)
        buffer[i] = kRandomAlphabet[std::rand() % 62];
}

QString random_string(int n)
{
    if (n <= 0)
        return QString();
    QByteArray bytes(n, '\0');
    random_chars(bytes.data(), n);
    return QString::fromLatin1(bytes);
}

// Each part is put in with a leading blank and zero parts are left out, except the seconds: 90061
// gives " 1 day 1 hour 1 min 1 second" and 60 gives " 1 min 0 second".
QString format_duration(int seconds)
{
    const int days = seconds / 86400;
    const int hours = (seconds % 86400) / 3600;
    const int minutes = (seconds % 3600) / 60;
    const int rest = seconds % 60;

    QString text;
    if (days == 1)
        text += tr(" %1 day").arg(days);
    else if (days >= 2)
        text += tr(" %1 days").arg(days);
    if (hours == 1)
        text += tr(" %1 hour").arg(hours);
    else if (hours >= 2)
        text += tr(" %1 hours").arg(hours);
    if (minutes == 1)
        text += tr(" %1 min").arg(minutes);
    else if (minutes >= 2)
        text += tr(" %1 mins").arg(minutes);
    // The remainder takes the sign of the input, so -5 ends here and drops the text built so far.
    if (rest < 0)
        return tr("Any second now");
    if (rest <= 1)
        text += tr(" %1 second").arg(rest);
    else
        text += tr(" %1 seconds").arg(rest);
    return text;
}

QString size_unit_name(int unit)
{
    switch (unit) {
    case 0:
        return tr("Bytes");
    case 1:
        return tr("KB");
    case 2:
        return tr("MB");
    case 3:
        return tr("GB");
    case 4:
        return tr("TB");
    default:
        return QString();
    }
}

// Steps by 1024 and shows two decimals in the system's number format, so 1536 becomes 1.50 KB
// where the decimal sign is a point. Values below 1024, negative ones included, are shown as plain
// bytes. GB is the largest unit chosen here, however big the value.
QString format_size(qint64 bytes)
{
    const QString pattern = tr("%1 %2");
    const double x = static_cast<double>(bytes);
    if (x < 1024.0)
        return pattern.arg(bytes).arg(size_unit_name(0));
    const QLocale locale = QLocale::system();
    if (x < 1048576.0)
        return pattern.arg(locale.toString(x / 1024.0, 'f', 2), size_unit_name(1));
    if (x < 1073741824.0)
        return pattern.arg(locale.toString(x / 1048576.0, 'f', 2), size_unit_name(2));
    return pattern.arg(locale.toString(x / 1073741824.0, 'f', 2), size_unit_name(3));
}

// The text ends in a slash so that the caller can add the time unit, as format_rate_per_second()
// does.
QString format_rate(qint64 bytesPerSecond, bool bits)
{
    if (bytesPerSecond <= 0)
        return bits ? tr(" 0 Kbit/") : tr(" 0 KB/");
    // The integer division drops the part below 1 KB before any scaling: 200000 becomes 195, which
    // is 1560 Kbit and is shown as 1.52 Mbit/. A rate from 1 to 1023 shows as 0.
    double k = static_cast<double>(bytesPerSecond / 1024);
    if (bits) {
        k *= 8;
        if (k > 1024)
            return QString::number(k / 1024, 'f', 2) + tr(" Mbit/");
        return QString::number(k, 'f', 0) + tr(" Kbit/");
    }
    if (k > 1024)
        return QString::number(k / 1024, 'f', 2) + tr(" MB/");
    return QString::number(k, 'f', 0) + tr(" KB/");
}

QString format_rate_per_second(qint64 bytesPerSecond, bool bits)
{
    // Only the two zero texts begin with a blank.
    return format_rate(bytesPerSecond, bits) + QLatin1Char('s');
}

// Maps a slider position to a rate in three pieces: fixed values for 0 to 2, a straight line up to
// 50, then a steeper one. Position 50 gives 1024, position 51 gives (52 * 15.36 - 512) * 4 =
// 1146.88 and position 99 gives 4096.
double slider_position_to_rate(int position)
{
    switch (position) {
    case 0:
        return 32;
    case 1:
        return 40;
    case 2:
        return 48;
    default:
        break;
    }
    if (position <= 50)
        return position * 20.48;
    return ((position + 1) * 15.36 - 512) * 4;
}

// Pads to eight lower-case digits, so 255 becomes 0x000000ff.
QString to_hex(unsigned int value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

qint64 current_time_s()
{
    return yclock::nowSecs();
}

qint64 current_time_ms()
{
    return yclock::nowMs();
}

// The stamp must come from current_time_ms(); a stamp later than now gives a negative result.
qint64 elapsed_ms(qint64 stamp)
{
    return current_time_ms() - stamp;
}

int utc_offset_seconds()
{
    const QDateTime local = yclock::now();
    // Takes the local clock reading as if it were UTC; its distance from the true UTC instant is
    // the offset. At UTC+2, 14:00 local is 12:00 UTC, which gives 7200. Zones west of UTC give
    // negative values.
    const QDateTime relabelled(local.date(), local.time(), Qt::UTC);
    return static_cast<int>(local.toUTC().secsTo(relabelled));
}

int first_day_of_week()
{
    const int day = platform::locale_first_day_of_week();
    // A value outside 1 to 7 falls back to 1.
    return day >= 1 && day <= 7 ? day : 1;
}

QString get_env(const QString &name)
{
    const QByteArray key = name.toLocal8Bit();
    if (key.isEmpty() || !qEnvironmentVariableIsSet(key.constData()))
        return QString();
    const QString value = QString::fromLatin1(qgetenv(key.constData()));
    // An empty but set variable is an empty, not a null, text.
    return value.isNull() ? QString(QLatin1String("")) : value;
}

int windowsVersion()
{
    return WindowsVersionLater;
}

void sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    // Nothing else can reach this condition, so the wait ends by its timeout. The mutex must be
    // locked before wait(), which releases it while waiting.
    QMutex mutex;
    QWaitCondition never;
    QMutexLocker locker(&mutex);
    never.wait(&mutex, static_cast<unsigned long>(ms));
}

std::shared_ptr<MemoryInfo> MemoryInfo::current()
{
    auto info = std::make_shared<MemoryInfo>();
    platform::ProcessMemory counters;
    // When the counters cannot be read, the result is still an object, with its fields at their
    // initial values.
    if (platform::read_process_memory(&counters)) {
        info->workingSet = counters.workingSet;
        info->peakWorkingSet = counters.peakWorkingSet;
    }
    return info;
}

// A line feed is allowed, while tab and carriage return count as control characters, as do DEL and
// the line separator U+2028.
bool is_control_char(QChar c)
{
    const ushort u = c.unicode();
    return u == 0x2028 || (u <= 31 && u != 10) || u == 127;
}

int index_of_control_char(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (is_control_char(text.at(i)))
            return i;
    }
    return -1;
}

bool has_control_char(const QString &text)
{
    return index_of_control_char(text) != -1;
}

bool has_emoji(const QString &text)
{
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Characters above U+FFFF take two units and must be joined before the range check. An
        // unpaired half falls through to the list below, where it matches nothing.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const uint code = QChar::surrogateToUcs4(c, text.at(i + 1));
            if (code >= 0x1D000 && code <= 0x1F9C0)
                return true;
            // Skips the low half, which has been handled with its partner.
            ++i;
            continue;
        }
        const ushort u = c.unicode();
        if (u == 0x20E3 || u == 0xFE0F || (u >= 0x2100 && u <= 0x27FF) || u == 0x2934 || u == 0x2935
            || (u >= 0x2B05 && u <= 0x2B07) || u == 0x2B1B || u == 0x2B1C || u == 0x2B50 || u == 0x2B55
            || u == 0x3030 || u == 0x303D || (u >= 0x3297 && u <= 0x3299) || u == 0x00A9 || u == 0x00AE)
            return true;
    }
    return false;
}

bool is_invalid_char(QChar c)
{
    return invalid_file_name_chars.contains(c);
}

bool has_invalid_char(const QString &text)
{
    return !find_invalid_char(text).isNull();
}

QChar find_invalid_char(const QString &text)
{
    for (const QChar c : text) {
        if (is_invalid_char(c))
            return c;
    }
    // A null QChar means that nothing was found; has_invalid_char() relies on it.
    return QChar();
}

QHash<QString, QString> url_plus_escapes()
{
    return url_escapes;
}

// Replaces every occurrence of c in place and returns true only when the text changed. Each call
// scans the whole text, including escapes put in by earlier calls, so the order of calls matters
// if an escape contains a character that is itself escaped.
bool escape_url_char(QString &text, QChar c)
{
    const auto escape = url_escapes.constFind(QString(c));
    if (escape == url_escapes.constEnd() || !text.contains(c))
        return false;
    text.replace(c, escape.value());
    return true;
}

// "." and ".." are refused because in a path they stand for the current and the parent folder, not
// for an entry of that name.
bool is_path_segment_name(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

bool is_plain_path_segment_name(const QString &name)
{
    return is_path_segment_name(name) && !name.contains(QLatin1Char('/'));
}

QString percent_encode(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, url_keep_chars, url_always_encode_chars));
}

QString url_without_api_key(const QUrl &url)
{
    QUrl clean(url);
    if (clean.hasQuery()) {
        // The query is taken and put back in encoded form, so escapes in the remaining items are
        // not decoded on the way.
        QUrlQuery query(clean.query(QUrl::FullyEncoded));
        const QString upper = QStringLiteral("APIKEY");
        const QString lower = QStringLiteral("apikey");
        if (query.hasQueryItem(upper) || query.hasQueryItem(lower)) {
            query.removeAllQueryItems(upper);
            query.removeAllQueryItems(lower);
            const QString rest = query.query(QUrl::FullyEncoded);
            // A null query also removes the question mark, which an empty one would leave behind.
            if (rest.isEmpty())
                clean.setQuery(QString());
            else
                clean.setQuery(rest, QUrl::StrictMode);
        }
    }
    return clean.toString(QUrl::RemovePassword);
}

// Composes both texts first, so an accented letter stored as one character equals the same letter
// stored as base letter plus combining mark.
bool same_normalized(const QString &a, const QString &b)
{
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

// Removes the whole run of white space before a slash, so "a  /b" becomes "a/b"; blanks after the
// slash stay.
void collapse_space_before_slash(QString &text)
{
    static const QRegularExpression spaceBeforeSlash(QStringLiteral("\\s{1,}\\/"));
    text.replace(spaceBeforeSlash, QStringLiteral("/"));
}

// ---- redaction -------------------------------------------------------------

bool is_secret_name(const QString &name)
{
    // Matched anywhere in the name, so "accessToken" is caught, and so is a harmless "author"
    // through "auth".
    static const char *const markers[] = {"key", "token", "secret", "password", "passwd", "auth", "sig",
                                          "cookie", "credential"};
    // Matched as whole names, since as parts they would also hide fields such as "postcode" or
    // "status_code".
    static const char *const names[] = {"code", "ott", "session", "sessionid", "code_verifier"};
    const QString lower = name.toLower();
    for (const char *marker : markers) {
        if (lower.contains(QLatin1String(marker)))
            return true;
    }
    for (const char *exact : names) {
        if (lower == QLatin1String(exact))
            return true;
    }
    return false;
}

QString loggable_url(const QUrl &url)
{
    QUrl shown = url.adjusted(QUrl::RemoveUserInfo);
    const QUrlQuery query(url);
    for (const auto &item : query.queryItems()) {
        if (is_secret_name(item.first)) {
            // One secret name drops the entire query, not just that item.
            shown.setQuery(QString());
            break;
        }
    }
    if (url.toString().contains(QLatin1String("apikey"), Qt::CaseInsensitive))
        shown.setQuery(QString());
    return shown.toString();
}

// Text from elsewhere may quote the address encoded, decoded or in display form, so each spelling
// is replaced by the loggable one.
QString redact_url_in_text(QString text, const QUrl &url)
{
    const QString safe = loggable_url(url);
    for (const QString &form : {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString()}) {
        // An empty search text would match at every position, and a form equal to the loggable one
        // needs no change.
        if (!form.isEmpty() && form != safe)
            text.replace(form, safe);
    }
    return text;
}

// Runs four patterns one after another, each on the result of the one before, then hides bearer
// values. A match is changed only if is_secret_name() accepts its name: "user=a&token=b" becomes
// "user=a&token=<redacted>".
QString loggable_body(const QByteArray &body, int maxChars)
{
    QString text = QString::fromUtf8(body);
    const QString hidden = QStringLiteral("<redacted>");
    auto replaceSecretValues = [&](const QRegularExpression &pattern, int nameGroup, int valueGroup) {
        QString out;
        int last = 0;
        QRegularExpressionMatchIterator it = pattern.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            // Skipping leaves last unchanged, so this match is copied as it stands with the next
            // piece of text.
            if (!is_secret_name(m.captured(nameGroup)))
                continue;
            out += text.midRef(last, m.capturedStart(valueGroup) - last);
            out += hidden;
            last = m.capturedEnd(valueGroup);
        }
        out += text.midRef(last);
        text = out;
    };
    // <authToken>...</authToken>, <x token="..."> , "token": "...", token=...
    static const QRegularExpression xmlElement(QStringLiteral("<([A-Za-z_][\\w.:-]*)[^>]*>([^<]*)</\\1\\s*>"));
    static const QRegularExpression xmlAttribute(QStringLiteral("([A-Za-z_][\\w.:-]*)\\s*=\\s*[\"']([^\"']*)[\"']"));
    // The value part steps over backslash pairs, so an escaped quote does not end it early.
    static const QRegularExpression jsonField(QStringLiteral("\"([^\"\\\\]*)\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\""));
    static const QRegularExpression formField(QStringLiteral("(?:^|[&?\\s])([A-Za-z_][\\w.-]*)=([^&\\s\"'<]+)"));
    replaceSecretValues(xmlElement, 1, 2);
    replaceSecretValues(xmlAttribute, 1, 2);
    replaceSecretValues(jsonField, 1, 2);
    replaceSecretValues(formField, 1, 2);
    static const QRegularExpression bearer(QStringLiteral("(Bearer\\s+)[A-Za-z0-9._~+/=-]+"),
                                           QRegularExpression::CaseInsensitiveOption);
    text.replace(bearer, QStringLiteral("\\1") + hidden);
    // Cut after the redaction, because a value cut short first might no longer match its pattern.
    // The number shown is the size of the original body in bytes, not in characters; a negative
    // maxChars means no limit.
    if (maxChars >= 0 && text.size() > maxChars)
        text = text.left(maxChars) + QStringLiteral("... (%1 bytes)").arg(body.size());
    return text;
}
