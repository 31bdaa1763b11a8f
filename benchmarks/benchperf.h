#pragma once

// Lets a benchmark switch a waiting `perf record -D -1 --control fifo:<fifo>`
// on and off around the part it profiles; BENCH_PERF_CTL names the fifo.

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

inline void perfControl(const char *command)
{
    const QByteArray fifo = qgetenv("BENCH_PERF_CTL");
    if (fifo.isEmpty())
        return;
    QFile f(QFile::decodeName(fifo));
    if (f.open(QIODevice::WriteOnly)) {
        f.write(command);
        f.write("\n");
    }
}
