/*
 * Sets up log4cxx for the program and maps level numbers and settings texts to its levels.
 * init_logging sets the root logger's level, then attaches the chosen outputs, and only then
 * writes the start-up lines, so that these reach them. Each output is wrapped in NeverThrowing,
 * which turns a failed write into a count instead of an exception. The count is kept per output
 * for the note in the log, and summed over the outputs for dropped_log_lines().
 */
#include "logging.h"

#include "clock.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSysInfo>

#include <log4cxx/consoleappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/spi/loggingevent.h>

#include <atomic>

const char *const TtccPattern = "%d{ISO8601} [%T] %p %c - %m%n";

namespace {

// A sum over the outputs: a line that both the console and the file fail to write counts twice. It
// is atomic because each output holds only its own lock.
std::atomic<quint64> g_droppedLines{0};

// An output that never lets a write error escape into the caller (a full
// disk under the log file must not take the program down with it): a line
// that cannot be written is dropped and counted, and once writing works
// again the output says how many it lost.
template<class Base>
class NeverThrowing : public Base
{
public:
    using Base::Base;

protected:
    // After three lost lines the next event first tries a note saying 3. If the note fails,
    // tryAppend raises the count to 4, which stands for the event given up with it, so no line is
    // counted twice. If the note is written, the count restarts at 0 before the event itself is
    // tried, and a failure there makes it 1.
    void append(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &pool) override
    {
        // Runs under the appender's own lock (AppenderSkeleton::doAppend).
        if (m_dropped > 0) {
            // First the count of what was lost; while even that fails, the line is lost too.
            const auto note = std::make_shared<log4cxx::spi::LoggingEvent>(
                LOG4CXX_STR("Logging"), log4cxx::Level::getWarn(),
                Log::text(QStringLiteral("%1 log lines were dropped: the log could not be written"), m_dropped),
                log4cxx::spi::LocationInfo::getLocationUnavailable());
            if (!tryAppend(note, pool))
                return;
            m_dropped = 0;
        }
        tryAppend(event, pool);
    }

private:
    // Catches whatever the base output throws and returns false; both counters go up by one for
    // each failed call.
    bool tryAppend(const log4cxx::spi::LoggingEventPtr &event, log4cxx::helpers::Pool &pool)
    {
        try {
            Base::append(event, pool);
            return true;
        } catch (...) {
            ++m_dropped;
            ++g_droppedLines;
            return false;
        }
    }

    // Lines this output has lost since its last written note; a plain integer is enough under the
    // appender's lock.
    quint64 m_dropped = 0;
};

} // namespace

quint64 dropped_log_lines()
{
    return g_droppedLines.load();
}

// Only exact values are kept, with no rounding to a neighbour: 100 becomes Info (128), not Debug
// (96).
int to_log4qt_level(int level)
{
    switch (level) {
    case LogLevel::Null:
    case LogLevel::All:
    case LogLevel::Trace:
    case LogLevel::Debug:
    case LogLevel::Warn:
    case LogLevel::Error:
    case LogLevel::Fatal:
    case LogLevel::Off:
        return level;
    default:
        return LogLevel::Info;
    }
}

log4cxx::LevelPtr to_log4cxx_level(int level)
{
    // Unknown numbers have become Info by now and end in the default branch with the real Info.
    // Null and All both let everything through.
    switch (to_log4qt_level(level)) {
    case LogLevel::Null:
    case LogLevel::All: return log4cxx::Level::getAll();
    case LogLevel::Trace: return log4cxx::Level::getTrace();
    case LogLevel::Debug: return log4cxx::Level::getDebug();
    case LogLevel::Warn: return log4cxx::Level::getWarn();
    case LogLevel::Error: return log4cxx::Level::getError();
    case LogLevel::Fatal: return log4cxx::Level::getFatal();
    case LogLevel::Off: return log4cxx::Level::getOff();
    default: return log4cxx::Level::getInfo();
    }
}

// The first match in this order wins, wherever it stands in the text: "WARN DEBUG" gives Debug.
// The comparison is case-sensitive, so "debug" matches nothing and gives Trace.
int log_level_from_text(const QString &text)
{
    if (text.contains(QLatin1String("TRACE")))
        return LogLevel::Trace;
    if (text.contains(QLatin1String("DEBUG")))
        return LogLevel::Debug;
    if (text.contains(QLatin1String("INFO")))
        return LogLevel::Info;
    if (text.contains(QLatin1String("WARN")))
        return LogLevel::Warn;
    if (text.contains(QLatin1String("ERROR")))
        return LogLevel::Error;
    return LogLevel::Trace;
}

void reset_logging()
{
    log4cxx::LogManager::resetConfiguration();
}

// New outputs are added to those the root logger already has, so a second set-up needs
// reset_logging() first, or lines are written once per set. When it returns false, the level and
// the console output are already in place.
bool init_logging(int backups, int size, const QString &path, int level, int outputs)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // A path without a slash has no folder part, and the check below then uses the current folder.
    const QString folder = slash >= 0 ? path.left(slash) : QString();

    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->setLevel(to_log4cxx_level(level));

    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR(TtccPattern));
    log4cxx::helpers::Pool pool;
    layout->activateOptions(pool);

    // The outputs are bits: 3 asks for both the console and the file, 0 for neither.
    if (outputs & LogToConsole) {
        auto console = std::make_shared<NeverThrowing<log4cxx::ConsoleAppender>>(layout,
                                                                              log4cxx::ConsoleAppender::getSystemErr());
        console->setName(LOG4CXX_STR("console"));
        console->activateOptions(pool);
        root->addAppender(console);
    }

    const log4cxx::LoggerPtr startup = log4cxx::Logger::getLogger("Startup");
    if (outputs & LogToFile) {
        const QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
        if (!dir.exists() && !QDir().mkpath(dir.path()))
            return false;
        auto file = std::make_shared<NeverThrowing<log4cxx::rolling::RollingFileAppender>>();
        file->setName(LOG4CXX_STR("file"));
        file->setLayout(layout);
        file->setFile(QFileInfo(path).absoluteFilePath().toStdString());
        file->setAppend(true);
        // At least 1, since a negative size would turn into a huge one when converted to size_t.
        file->setMaximumFileSize(size_t(qMax(size, 1)));
        file->setMaxBackupIndex(backups);
        file->setImmediateFlush(true);
        try {
            // Opens the file (and may roll it over); log4cxx reports a file it
            // cannot open itself, and the output then stays without one.
            file->activateOptions(pool);
        } catch (...) {
        }
        root->addAppender(file);
        YLOG_INFO(startup, QStringLiteral("Logging to %1"), path);
    }

    const QString locale = QLocale::system().name();
    // The two-letter part is the language: "de_DE" logs "de_DE - de".
    YLOG_INFO(startup, QStringLiteral("Locale set to %1 - %2"), locale, locale.left(2));
    YLOG_INFO(startup, QStringLiteral("Running on %1"), QStringLiteral(QT_VERSION_STR));
    YLOG_INFO(startup, QStringLiteral("Current date & time %1"), yclock::now().toString(Qt::TextDate));
    YLOG_INFO(startup, QStringLiteral("Running on %1 (kernel %2)"), QSysInfo::prettyProductName(),
              QSysInfo::kernelVersion());
    return true;
}
