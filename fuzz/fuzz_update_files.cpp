// The two readers of the updater and the migration: the update channel as
// the updater takes it (locations put on the server's address, file names
// checked before they are joined to the temporary folder) and the old
// installation's schedule file. The first byte picks the reader; the rest
// is the document.

#include "quiet.h"

#include "olddata.h"
#include "updatecheck.h"
#include "updateworker.h"

#include <QDir>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

const QString Base = QStringLiteral("https://updates.example");

void checkEntry(const Yftp::ChannelFile &f)
{
    // A location is on the server, an absolute address, or none at all.
    check(f.url.isEmpty() || f.url.startsWith(Base + QLatin1Char('/')) || f.url.startsWith(QLatin1String("https://"))
          || f.url.startsWith(QLatin1String("http://")));
    // An accepted name never leads out of the folder.
    if (UpdateWorker::isPlainFileName(f.name)) {
        const QString folder = QStringLiteral("/tmp/updates");
        const QString joined = QDir::cleanPath(folder + QLatin1Char('/') + f.name);
        check(joined.startsWith(folder + QLatin1Char('/')));
        check(!joined.mid(folder.size() + 1).contains(QLatin1Char('/')));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    if (data[0] % 2 == 0) {
        Error error;
        const Yftp::Channel c = Yftp::CheckUpdateTask::readChannel(body, Base, &error);
        for (const Yftp::ChannelFile *f : {&c.winInstaller, &c.winScript, &c.macInstaller, &c.macScript})
            checkEntry(*f);
        if (UpdateWorker::isComplete(c))
            check(!c.version.isEmpty());
        const ClientVersion v = ClientVersion::fromString(c.version);
        check(v.isValid() || v.toString() == QLatin1String("Unknown"));
    } else {
        const Old::Schedule s = Old::Schedule::parse(body);
        check(s.days.size() == s.daysText.count(QLatin1Char(',')) + 1 || s.daysText.isEmpty());
        for (const QString &day : s.days) {
            const YScheduler::YSchedulerPeriod p = toPeriod(day, s.start, s.maxDuration);
            // A period from a known day and a start time is always a valid week time.
            if (p.start.day >= 1 && s.start.isValid())
                check(p.isValid());
        }
        s.description();
    }
    return 0;
}
