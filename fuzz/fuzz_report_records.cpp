// What the diagnostics reporter reads back from disk: its bookkeeping
// database "c.db" (any bytes may stand in that file) merged into a
// collection of the application folder, and the session description whose
// values come from the environment, written as XML.

#include "quiet.h"
#include "clock.h"
#include "crashreporter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <cstdint>

namespace {

// Rows of a seed match the collected files only when the reporter is made at
// the time they were stored.
class FixedClock : public yclock::Source
{
public:
    qint64 wallMs() const override { return 1700000000000LL; }
    qint64 steadyMs() const override { return 0; }
    int realMs(qint64 nominalMs) const override { return nominalMs > 0 ? 1 : 0; }
};

void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

struct Setup
{
    int argc = 1;
    char name[16] = "fuzz";
    char *argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QTemporaryDir dir;

    Setup()
    {
        // The settings the reporter reads live in the run's own folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/config")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + QStringLiteral("/data")));
        yclock::install(std::make_shared<FixedClock>());
        Crashreporter::registerMetaTypes();
        const QString base = dir.path() + QLatin1Char('/');
        write(base + QStringLiteral("app/log/minidump_1.dmp"), "dump");
        write(base + QStringLiteral("app/log/yelvocloud.log"), "log");
        write(base + QStringLiteral("app/db/mm.db"), "db");
    }
};

// Paths below the working folder are relative ("app/log/..."), the same in
// every run, so that the seeds' rows can name them. The caller's working
// folder comes back afterwards.
struct InFolder
{
    explicit InFolder(const QString &folder) : previous(QDir::currentPath()) { QDir::setCurrent(folder); }
    ~InFolder() { QDir::setCurrent(previous); }
    QString previous;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    if (size > 256 * 1024)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    const InFolder inFolder(setup.dir.path());
    write(QStringLiteral("app/c.db"), bytes);
    {
        Crashreporter::Reporter reporter(nullptr, QStringLiteral("fuzz"), QStringLiteral("app"), QString());
        const Crashreporter::FullReport report = reporter.collect(Crashreporter::CollectAll);
        if (report.error.isError() && !report.files.isEmpty())
            __builtin_trap();
        for (const Crashreporter::ReportFile &f : report.files) {
            // Only files found in the folder come back, never a stored path alone,
            // and never one that was uploaded or tried too often.
            if (!f.valid || !f.path.startsWith(QLatin1String("app/")) || f.known
                || f.attempts > Crashreporter::Reporter::MaxAttempts)
                __builtin_trap();
        }
        // What the bookkeeping holds can be read and written back.
        Crashreporter::ReportCache cache(QStringLiteral("app/c.db"), QStringLiteral("fuzz-cache"));
        if (!cache.open().isError()) {
            QList<Crashreporter::ReportFile> rows;
            if (!cache.list(&rows).isError()) {
                for (int i = 0; i < rows.size() && i < 64; ++i) {
                    if (cache.contains(rows.at(i)))
                        (void)cache.update(rows.at(i));
                }
            }
        }
    }

    // Any text in a value still makes a document an XML reader takes.
    Crashreporter::SessionInfo info;
    info.values.insert(QStringLiteral("PATH"), QString::fromUtf8(bytes.left(4096)));
    info.values.insert(QString::fromUtf8(bytes.left(16)), QStringLiteral("key"));
    QXmlStreamReader reader(info.toXml());
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError())
        __builtin_trap();
    return 0;
}
