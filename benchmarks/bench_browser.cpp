// The browser's cost of a large folder and of a large thumbnail cache:
// a folder listing of N files (as the emulator writes it) read by
// parseMountpointListing and put into the tree by treeModel::insertChildren,
// for 20 000 and 40 000 files (the time should double, not quadruple); and
// the start of ImageCache over an index of 100 000 small thumbnails.
//
//   bench_browser [--benchmark_filter=...]

#include "imagecache.h"
#include "imageloader.h"
#include "treemodel.h"
#include "ynetworkaccessmanager.h"
#include "ywlisting.h"
#include "ywsettings.h"

#include <QCryptographicHash>
#include <QFile>
#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

namespace {

// Hashes the decimal text of i, so an index gives the same 32 lowercase hex digits on each run,
// and keys of neighbouring indexes are not in sorted order.
QByteArray md5Of(int i)
{
    return QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5).toHex();
}

// The element name is used for both the opening and the closing tag. The size follows the index (i
// = 5 gives 1005 bytes), so neighbouring entries differ in size as well as in MD5.
QByteArray revision(const char *element, int i)
{
    return QByteArray("<") + element + "><number>1</number><state>COMPLETED</state>"
           + "<created>2021-03-04-T05:06:07Z</created><modified>2021-03-04-T05:06:07Z</modified>"
           + "<mime>text/plain</mime><size>" + QByteArray::number(1000 + i) + "</size><md5>" + md5Of(i)
           + "</md5><updated>2021-03-04-T06:00:00Z</updated></" + element + ">";
}

QByteArray folderListing(int files)
{
    QByteArray doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<folder name=\"Big\"><path>/me/PC/Docs</path>"
                     "<abspath>/me/PC/Docs/Big</abspath><folders>";
    // These twenty subfolders count towards the rows that BM_ListFolder checks; change their
    // number and its constant 21 has to change too.
    for (int i = 0; i < 20; ++i)
        doc += "<folder name=\"sub" + QByteArray::number(i) + "\"><path>/me/PC/Docs/Big</path></folder>";
    doc += "</folders><files>";
    for (int i = 0; i < files; ++i) {
        const QByteArray name = "file-" + QByteArray::number(i) + ".txt";
        doc += "<file name=\"" + name + "\" uuid=\"u" + QByteArray::number(i) + "\"><path>/me/PC/Docs/Big</path>"
               + "<abspath>/me/PC/Docs/Big/" + name + "</abspath>" + revision("currentRevision", i) + "</file>\n";
    }
    doc += "</files></folder>\n";
    return doc;
}

void BM_ListFolder(benchmark::State &state)
{
    const QByteArray doc = folderListing(int(state.range(0)));
    YNetworkAccessManager network;
    YWListing user;
    // The single device gives the model a first top-level row, which index(0, 0) then fetches as
    // the parent for the listing.
    user.devices = {{QStringLiteral("PC"), QStringLiteral("WORKSTATION")}};
    for (auto _ : state) {
        // A fresh model is built for each iteration with the clock stopped, so insertChildren
        // starts from the same state each time and the building is not measured.
        state.PauseTiming();
        auto model = std::make_unique<treeModel>(&network, user);
        treeItem *pc = model->getItem(model->index(0, 0));
        state.ResumeTiming();
        const YWListing listing = parseMountpointListing(doc);
        model->insertChildren(pc, listing);
        benchmark::DoNotOptimize(pc->childCount());
        state.PauseTiming();
        // The document holds the files and 20 subfolders, and one more row is expected besides:
        // 20000 files must give 20021 children.
        if (pc->childCount() != state.range(0) + 21)
            state.SkipWithError("rows missing");
        // The model with its thousands of rows is freed while the clock stands. The listing is
        // released at the end of the loop body, after ResumeTiming, so its release does count.
        model.reset();
        state.ResumeTiming();
    }
    state.counters["files"] = double(state.range(0));
    // kIsRate divides the value by the measured time, so it has to be the total over the
    // iterations: 3 rounds of 20000 files pass 60000.
    state.counters["files_per_second"] =
        benchmark::Counter(double(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
// MeasureProcessCPUTime counts the CPU time of the whole process, not just of the calling thread;
// UseRealTime makes wall time the basis for the iteration count and the rate.
BENCHMARK(BM_ListFolder)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The two halves apart: reading, and putting the rows into the tree.
void BM_ParseFolder(benchmark::State &state)
{
    const QByteArray doc = folderListing(int(state.range(0)));
    for (auto _ : state) {
        const YWListing listing = parseMountpointListing(doc);
        benchmark::DoNotOptimize(listing.files.size());
    }
}
BENCHMARK(BM_ParseFolder)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes through a bare QXmlStreamReader.
void BM_BareXml(benchmark::State &state)
{
    const QByteArray doc = folderListing(int(state.range(0)));
    for (auto _ : state) {
        // A new reader per iteration, since one that has reached its end yields no more tokens.
        // atEnd() also turns true on a parse error, so the loop ends on a malformed document as
        // well.
        QXmlStreamReader xml(doc);
        int tokens = 0;
        while (!xml.atEnd()) {
            xml.readNext();
            ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
    }
}
BENCHMARK(BM_BareXml)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertFolder(benchmark::State &state)
{
    // Parsed once before the loop, so the timed part is insertChildren alone; the same listing is
    // put into a new model each time.
    const YWListing listing = parseMountpointListing(folderListing(int(state.range(0))));
    YNetworkAccessManager network;
    YWListing user;
    user.devices = {{QStringLiteral("PC"), QStringLiteral("WORKSTATION")}};
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<treeModel>(&network, user);
        treeItem *pc = model->getItem(model->index(0, 0));
        state.ResumeTiming();
        model->insertChildren(pc, listing);
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InsertFolder)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheStart(benchmark::State &state)
{
    // Writes just the index, no pictures: one key per line, 33 bytes with the newline, so 100000
    // keys make 3300000 bytes. The iterations share this folder, and the smallCount() check would
    // show an index that no longer yields its full number of keys.
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/THUMBCACHE");
    QFile index(dir.path() + "/THUMBCACHE/s");
    index.open(QIODevice::WriteOnly);
    for (int i = 0; i < state.range(0); ++i)
        index.write(md5Of(i) + '\n');
    // Closing flushes the buffered keys; without it the cache could find a shortened index.
    index.close();
    for (auto _ : state) {
        ImageCache cache(dir.path());
        if (cache.smallCount() != state.range(0))
            state.SkipWithError("keys missing");
        benchmark::DoNotOptimize(cache.smallCount());
    }
}
BENCHMARK(BM_CacheStart)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Has to be set before QGuiApplication is constructed, which picks its platform plugin then. A
    // value from the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir home;
    // Set before the first use of YWSettings here, so that whatever looks up HOME from now on gets
    // the temporary folder.
    qputenv("HOME", home.path().toUtf8());
    YWSettings::instance()->setUname(QStringLiteral("me"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Runs while the application object and the temporary home still exist; both are destroyed on
    // return from main.
    ImageLoader::releaseGlobal();
    return 0;
}
