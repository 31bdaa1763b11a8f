// The stored upload queue: 100 000 requests pushed and taken back, with the
// cost per request and the memory held while they wait, against the same
// requests kept in memory.
//
//     bench_uploadqueue [count] [folder]

#include "uploadqueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Times the upload queue's push and take with equal requests in two setups, one with a store file
// and one without. run() serves both: it fills the queue, compares resident memory before and
// after, then drains the queue until has_items() is false. main() destroys the stored queue before
// it builds the one in memory, so the two never exist together.
qint64 rssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The index alone determines the request, so both runs get equal input. Folders repeat after 97
// while file names stay unique: 100 gives folder3/file-100.txt with size 1100 and tag 0.
std::shared_ptr<yupl::uploadrequest> makeRequest(int i)
{
    auto d = std::make_shared<yupl::uploaddata>();
    d->localpath = QStringLiteral("/home/user/Documents/projects/folder%1/file-%2.txt").arg(i % 97).arg(i);
    d->remotepath = QStringLiteral("/Backup/Home/Documents/projects/folder%1/file-%2.txt").arg(i % 97).arg(i);
    d->size = 1000 + i;
    d->modified = 1'600'000'000 + i;
    d->created = 1'500'000'000 + i;
    d->tag = i % 10;
    return std::make_shared<yupl::uploadrequest>(d);
}

// count divides the averages, so it must be above zero.
void run(const char *name, yupl::uploadqueue &q, int count)
{
    const qint64 before = rssKiB();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        q.push(makeRequest(i));
    // Includes building the request, in both setups alike.
    const double pushNs = double(timer.nsecsElapsed()) / count;
    // If the status file cannot be read, both samples are -1 and this becomes 0.
    const qint64 held = rssKiB() - before;

    timer.restart();
    int taken = 0;
    int bad = 0;
    while (q.has_items()) {
        auto req = q.take();
        ++taken;
        bad += req->error.isError() ? 1 : 0;
    }
    const double takeNs = double(timer.nsecsElapsed()) / count;
    std::printf("%-8s %d requests: push %.1f us, take %.1f us per request; memory while waiting %lld KiB (%.1f bytes per request); taken %d, unreadable %d\n",
                name, count, pushNs / 1000, takeNs / 1000, static_cast<long long>(held), held * 1024.0 / count, taken, bad);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = app.arguments().value(1, QStringLiteral("100000")).toInt();
    QTemporaryDir tmp;
    const QString folder = app.arguments().value(2, tmp.path());

    {
        yupl::uploadqueue stored(folder + QStringLiteral("/reque_u"));
        if (!stored.create()) {
            std::fprintf(stderr, "cannot open the store in %s\n", qPrintable(folder));
            return 1;
        }
        run("stored", stored, count);
        // Taken after run() has emptied the queue, while it is still open.
        std::printf("store file: %lld KiB\n", static_cast<long long>(QFileInfo(folder + QStringLiteral("/reque_u")).size() / 1024));
    }
    {
        yupl::uploadqueue memory(-1);
        run("memory", memory, count);
    }
    return 0;
}
