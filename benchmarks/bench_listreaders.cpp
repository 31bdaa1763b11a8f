// The incremental list readers over a generated listing of 100 000 files in
// nested folders, against a bare QXmlStreamReader pass over the same bytes.
//
//   bench_listreaders [--benchmark_filter=...]
//
// Counters: entries_per_second; peak_heap_MB, the most heap a pass held
// above what was in use before it (sampled after every piece, the collected
// result included); peak_rss_MB, the process's peak resident size so far
// (the 40 MB listing included); ratio_to_floor, best reader pass / best bare
// pass.

#include "yftplists.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace {

// Builds two synthetic XML listings of the same files in memory and times how fast the incremental
// readers digest them. Each listing is built once, on first use, then cut into pieces that go
// either to a plain tokenizer pass or to a reader that collects entries. Both kinds of pass carry
// a heap watch, which leaves its peak in a shared global that the benchmarks read after their
// loop. A reader benchmark measures the plain pass first, since its ratio counter needs that time,
// and checks that no entry was lost.
constexpr int kFiles = 100000;
// Must divide kFiles evenly: the mode list writes whole folders only (100000 / 100 = 1000), and a
// remainder would leave it short of the kFiles entries BM_Reader expects.
constexpr int kFilesPerFolder = 100;
constexpr int kPiece = 64 * 1024; // the answer arrives in pieces like this

// Size and checksum derive from i, so they differ from file to file. The largest product, 99999 *
// 7919 = 791892081, still fits an int.
QByteArray revision(int i)
{
    return QByteArray("<currentRevision><number>1</number><state>COMPLETED</state>"
                      "<created>2020-01-02-T03:04:05Z</created><modified>2020-01-02-T03:04:05Z</modified>"
                      "<size>")
           + QByteArray::number(1000 + i) + "</size><md5>" + QByteArray::number(i * 7919, 16).rightJustified(32, '0')
           + "</md5></currentRevision>";
}

// Folders three levels deep: /me/Yelvo/Sync/dA/dB/dC, 100 files each.
QByteArray modeListDocument()
{
    QByteArray doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list>\n";
    doc.reserve(50 * 1024 * 1024);
    for (int folder = 0; folder < kFiles / kFilesPerFolder; ++folder) {
        // The digits of the folder number become the levels: folder 347 gets the parent
        // /me/Yelvo/Sync/d3/d4 and the name d7, and holds files 34700 to 34799.
        const QByteArray parent = "/me/Yelvo/Sync/d" + QByteArray::number(folder / 100) + "/d"
                                  + QByteArray::number((folder / 10) % 10);
        doc += "<folder name=\"d" + QByteArray::number(folder % 10) + "\"><path>" + parent + "</path>\n";
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const int i = folder * kFilesPerFolder + f;
            doc += "<file name=\"file-" + QByteArray::number(i) + ".txt\" uuid=\"u" + QByteArray::number(i) + "\">"
                   + revision(i) + "</file>\n";
        }
        doc += "</folder>\n";
    }
    doc += "</list>\n";
    return doc;
}

// The same files as a flat list: each entry repeats its full folder path instead of sitting inside
// a folder element.
QByteArray streamDocument()
{
    QByteArray doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing>\n";
    doc.reserve(30 * 1024 * 1024);
    for (int i = 0; i < kFiles; ++i) {
        const int folder = i / kFilesPerFolder;
        doc += "<file><path>/me/Yelvo/Sync/d" + QByteArray::number(folder / 100) + "/d"
               + QByteArray::number((folder / 10) % 10) + "/d" + QByteArray::number(folder % 10)
               + "</path><filename>file-" + QByteArray::number(i) + ".txt</filename><size>"
               + QByteArray::number(1000 + i) + "</size><cr>1</cr><md5>"
               + QByteArray::number(i * 7919, 16).rightJustified(32, '0')
               + "</md5><modified>2020-01-02T03:04:05Z</modified><created>2020-01-02T03:04:05Z</created></file>\n";
    }
    // These totals are literals, so they have to be changed together with kFiles and
    // kFilesPerFolder.
    doc += "<stats><files>100000</files><folders>1000</folders></stats></listing>\n";
    return doc;
}

const QByteArray &modeList()
{
    static const QByteArray doc = modeListDocument();
    return doc;
}

const QByteArray &stream()
{
    static const QByteArray doc = streamDocument();
    return doc;
}

size_t heapInUse()
{
    // uordblks leaves out blocks that malloc maps directly, as it does for large buffers; hblkhd
    // adds them.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The highest heap use seen by the last pass, above its start.
size_t g_heapPeak = 0;

struct HeapWatch
{
    size_t base = heapInUse();
    size_t peak = 0;
    // The subtraction is unsigned, so the base is capped at the current use: with base 100 and 80
    // in use it gives 80 - 80 = 0 instead of wrapping around.
    void sample() { peak = std::max(peak, heapInUse() - std::min(base, heapInUse())); }
    // Overwrites rather than keeps a maximum, so the global describes the latest pass only.
    ~HeapWatch() { g_heapPeak = peak; }
};

// The floor: every token of the document, nothing taken from it.
qint64 barePass(const QByteArray &doc)
{
    HeapWatch heap;
    QXmlStreamReader reader;
    qint64 tokens = 0;
    for (int at = 0; at < doc.size(); at += kPiece) {
        reader.addData(doc.mid(at, kPiece));
        heap.sample();
        while (!reader.atEnd()) {
            reader.readNext();
            // Running out of data in mid-document shows up as a premature-end error, which the
            // next addData clears; the break leaves that invalid token uncounted.
            if (reader.hasError())
                break;
            ++tokens;
        }
    }
    return tokens;
}

// Returns the number of entries collected, or 0 if the reader reports an error, which then fails
// the count check in BM_Reader.
template<class Result>
size_t readerPass(const QByteArray &doc)
{
    HeapWatch heap;
    Result result;
    for (int at = 0; at < doc.size(); at += kPiece) {
        result.read(doc.mid(at, kPiece));
        heap.sample();
    }
    result.finish();
    if (result.error().isError())
        return 0;
    if constexpr (std::is_same_v<Result, Yftp::ModeListResult>)
        return result.data()->files.size();
    else
        return result.data()->entries.size();
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Resets the kernel's peak resident size mark, where the kernel allows it.
void resetPeakRss()
{
    // If the file cannot be opened the write does nothing, and the peak then covers the process
    // since its start.
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peakRssMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives the value in kB after the six-character label: "VmHWM: 204800 kB"
        // becomes 200. stod skips the blanks and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

double bestFloorSeconds(const QByteArray &doc)
{
    // Starts above any real duration so that the first pass replaces it; the fastest of three is
    // the one least disturbed by other load.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(barePass(doc));
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

void report(benchmark::State &state, const QByteArray &doc, size_t entries, double best, double floor)
{
    // kIsRate divides the total by the measured time: 5 iterations of 100000 entries in 2 s give
    // 250000 per second.
    state.counters["entries_per_second"] =
        benchmark::Counter(double(entries) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = peakRssMb();
    state.counters["peak_heap_MB"] = double(g_heapPeak) / (1024.0 * 1024.0);
    if (floor > 0)
        state.counters["ratio_to_floor"] = best / floor;
    state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}

template<const QByteArray &(*Document)()>
void BM_BareReader(benchmark::State &state)
{
    const QByteArray &doc = Document();
    // Comes after the listing is built, so that the build's own peak is not counted.
    resetPeakRss();
    for (auto _ : state)
        benchmark::DoNotOptimize(barePass(doc));
    state.counters["peak_rss_MB"] = peakRssMb();
    state.counters["peak_heap_MB"] = double(g_heapPeak) / (1024.0 * 1024.0);
    state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}

template<class Result, const QByteArray &(*Document)()>
void BM_Reader(benchmark::State &state)
{
    const QByteArray &doc = Document();
    // Has to run before the timed loop and the reset: its passes would otherwise count towards the
    // reader's peak resident size and overwrite its heap peak.
    const double floor = bestFloorSeconds(doc);
    resetPeakRss();
    size_t entries = 0;
    double best = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        entries = readerPass<Result>(doc);
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    if (entries != size_t(kFiles))
        state.SkipWithError("the reader lost entries");
    report(state, doc, entries, best, floor);
}

} // namespace

BENCHMARK(BM_BareReader<modeList>)->Name("BM_BareReader_ModeList")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reader<Yftp::ModeListResult, modeList>)->Name("BM_ModeListResult")->Unit(benchmark::kMillisecond);
// Once built, a listing stays in memory until exit, so in a full run the resident size here
// includes the mode list too.
BENCHMARK(BM_BareReader<stream>)->Name("BM_BareReader_Stream")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reader<Yftp::ModeListStreamResult, stream>)->Name("BM_ModeListStreamResult")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
