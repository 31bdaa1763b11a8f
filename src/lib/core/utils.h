#pragma once

// Small stateless helpers shared by every subsystem: random text, texts for
// durations, sizes and rates, clock and environment readings, and character
// and URL tests. All are re-entrant and may be called on any thread.

#include <QChar>
#include <QHash>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <memory>

// --- Random text -----------------------------------------------------------

// Writes n characters, each the character at rand() % 62 of
// "0-9A-Za-z", into `buffer` (no terminator is added).
void random_chars(char *buffer, int n);
// n such characters.
QString random_string(int n);

// --- Texts for people --------------------------------------------------------

// " 1 day 2 hours 3 mins 4 seconds"-style text (leading blank, seconds always
// present); "Any second now" for a negative rest.
QString format_duration(int seconds);
// 0 "Bytes", 1 "KB", 2 "MB", 3 "GB", 4 "TB"; empty for anything else.
QString size_unit_name(int unit);
// "%1 %2": whole bytes below 1024, else KB/MB/GB with two locale decimals.
QString format_size(qint64 bytes);
// " 12 KB/", " 1.50 MB/", " 96 Kbit/", " 1.00 Mbit/" ...; the caller appends the time unit.
QString format_rate(qint64 bytesPerSecond, bool bits);
// format_rate followed by "s", without the leading blank except for the zero
// texts " 0 KB/s" and " 0 Kbit/s" (the speed meter's rate text).
QString format_rate_per_second(qint64 bytesPerSecond, bool bits);
// The bandwidth slider's step as a rate figure.
double slider_position_to_rate(int position);
// "0x" and eight lower-case hexadecimal digits.
QString to_hex(unsigned int value);

// --- Clock and system ---------------------------------------------------------

// Seconds and milliseconds since 1970-01-01 UTC.
qint64 current_time_s();
qint64 current_time_ms();
// current_time_ms() - stamp.
qint64 elapsed_ms(qint64 stamp);
// Local wall-clock time minus UTC, in seconds (positive east of Greenwich).
int utc_offset_seconds();
// The user's first day of the week, 1 (Monday) to 7 (Sunday); 1 when unknown.
int first_day_of_week();
// The environment variable as Latin-1 text; a null QString when unset.
QString get_env(const QString &name);
// The classification of the running Windows version. 0 and 2 are the XP-era
// versions (5.1 and the 5.x server editions), which keep their per-user
// folders elsewhere; this system is never one of them and answers
// WindowsVersionLater.
enum WindowsVersionClass { WindowsVersionXP = 0, WindowsVersionServer2003 = 2, WindowsVersionLater = 3 };
int windowsVersion();
// Blocks the calling thread for ms milliseconds.
void sleep_ms(int ms);
// The millisecond time stamp of a time-based (version 1) UUID; -1 otherwise.
qint64 uuid_time_ms(const QUuid &uuid);

// Memory counters of this process, in bytes; zeros when they cannot be read.
struct MemoryInfo
{
    qint64 workingSet = 0;
    qint64 peakWorkingSet = 0;

    static std::shared_ptr<MemoryInfo> current();
};

// --- Character and URL tests ------------------------------------------------

// U+0000, 1-9, 11-31, 127 and U+2028; not the line feed.
bool is_control_char(QChar c);
int index_of_control_char(const QString &text);
bool has_control_char(const QString &text);
// True when the text holds an emoji-like character.
bool has_emoji(const QString &text);

// Membership in the set of characters invalid in file names: \ | > " < * ? :
bool is_invalid_char(QChar c);
bool has_invalid_char(const QString &text);
// The first such character of the text, or a null QChar.
QChar find_invalid_char(const QString &text);

// "+" -> "%2B", "%" -> "%25", "?" -> "%3F".
QHash<QString, QString> url_plus_escapes();
// When c has an escape and occurs in text, replaces every occurrence and
// returns true; otherwise leaves text alone and returns false.
bool escape_url_char(QString &text, QChar c);
// Percent-encoding of the UTF-8 form, keeping "/" and ":" and always
// encoding "%", "+" and "?".
QString percent_encode(const QString &text);
// The URL as text without its "APIKEY"/"apikey" query items (and without a
// password in its user part), for log lines.
QString url_without_api_key(const QUrl &url);
// --- Redaction for logs -------------------------------------------------------
// Every address and answer body that reaches a log line or an error text goes
// through these, so that keys, tokens and passwords never do.

// Whether a query item, form field, JSON key or XML element of that name holds
// a secret ("key", "token", "secret", "password", "auth", "sig", "code" ...).
bool is_secret_name(const QString &name);
// The address without user information, and without its query when an item
// carries a secret (or the address mentions an API key anywhere).
QString loggable_url(const QUrl &url);
// The text with every spelling of url replaced by loggable_url(url).
QString redact_url_in_text(QString text, const QUrl &url);
// An answer body as it may be logged: the values of secret-named JSON fields,
// XML elements and attributes and form fields replaced by "<redacted>", bearer
// tokens removed, addresses logged as loggable_url, cut to maxChars.
QString loggable_body(const QByteArray &body, int maxChars = 1024);

// Whether a name (user, device, brand) may become one path segment once
// percent-encoded: not empty, "." or "..", which percent-encoding keeps and
// which would make the address name another path.
bool is_path_segment_name(const QString &name);
// The same check for a name put into a path built as text (not encoded): a
// "/" would add segments there, so it is refused too. Every caller that puts
// a user, device or other service-supplied name into such a path uses it.
bool is_plain_path_segment_name(const QString &name);
// Equal after Unicode normalisation form C.
bool same_normalized(const QString &a, const QString &b);
// Replaces every run of white space before a "/" by nothing ("a  /b" -> "a/b").
void collapse_space_before_slash(QString &text);
