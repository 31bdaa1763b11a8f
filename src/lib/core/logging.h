#pragma once

#include <QDebug>
#include <QString>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <string>
#include <type_traits>

// Log level values as the settings and callers give them.
namespace LogLevel {
constexpr int Null = 0;
constexpr int All = 32;
constexpr int Trace = 64;
constexpr int Debug = 96;
constexpr int Info = 128;
constexpr int Warn = 150;
constexpr int Error = 182;
constexpr int Fatal = 214;
constexpr int Off = 255;
} // namespace LogLevel

enum LogOutput { LogToConsole = 1, LogToFile = 2 };

// Sets up the root logger: level, the TTCC pattern with ISO8601 dates, a
// console output on standard error (outputs bit 1) and a rolling log file
// (bit 2, `backups` rolled files of at most `size` bytes), then logs the
// start-up lines. False only when the log folder is missing and cannot be made.
bool init_logging(int backups, int size, const QString &path, int level, int outputs);

// Known level values are kept; every other value becomes Info.
int to_log4qt_level(int level);
log4cxx::LevelPtr to_log4cxx_level(int level);

// The level of a settings text such as "DEBUG", matched by containment in
// the order TRACE, DEBUG, INFO, WARN, ERROR; anything else is Trace.
int log_level_from_text(const QString &text);

// Removes every output and level from the loggers (tests, shutdown).
void reset_logging();

// Log lines that an output of init_logging could not write (a full disk, a
// closed standard error) since the process started. Such lines are dropped:
// logging never throws into its caller.
quint64 dropped_log_lines();

// The TTCC line layout used by every output.
extern const char *const TtccPattern;

namespace Log {

inline QString arg(const QString &value) { return value; }
inline QString arg(const char *value) { return QString::fromUtf8(value); }
inline QString arg(const QByteArray &value) { return QString::fromUtf8(value); }
inline QString arg(const std::string &value) { return QString::fromStdString(value); }
inline QString arg(QChar value) { return QString(value); }
inline QString arg(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

template<typename T>
QString arg(const T &value)
{
    if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
        return QString::number(value);
    } else if constexpr (std::is_enum_v<T>) {
        return QString::number(static_cast<std::underlying_type_t<T>>(value));
    } else {
        QString text;
        QDebug(&text).noquote().nospace() << value;
        return text;
    }
}

// A name or path as a log line may hold it: line breaks, other control
// characters and backslashes escaped ("\n", "\x1b", "\\"), so that one
// entry never splits or forges a line.
QString escaped(const QString &text);
// The same for a name's raw bytes; bytes that are no valid UTF-8 become "\xNN".
QString escaped(const QByteArray &raw);

// Fills "%1", "%2", ... of the pattern in one pass; a value that itself
// contains "%2" is left as it is.
template<typename... Args>
std::string text(const QString &pattern, const Args &...args)
{
    if constexpr (sizeof...(Args) == 0)
        return pattern.toStdString();
    else
        return pattern.arg(arg(args)...).toStdString();
}

} // namespace Log

// "%1"-style logging: the line is formatted only when the level is enabled.
//   YLOG_INFO(logger, "Uploaded %1 of %2", done, total);
#define YLOG_TRACE(logger, ...) LOG4CXX_TRACE(logger, ::Log::text(__VA_ARGS__))
#define YLOG_DEBUG(logger, ...) LOG4CXX_DEBUG(logger, ::Log::text(__VA_ARGS__))
#define YLOG_INFO(logger, ...) LOG4CXX_INFO(logger, ::Log::text(__VA_ARGS__))
#define YLOG_WARN(logger, ...) LOG4CXX_WARN(logger, ::Log::text(__VA_ARGS__))
#define YLOG_ERROR(logger, ...) LOG4CXX_ERROR(logger, ::Log::text(__VA_ARGS__))
#define YLOG_FATAL(logger, ...) LOG4CXX_FATAL(logger, ::Log::text(__VA_ARGS__))
