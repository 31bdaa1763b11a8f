#pragma once

#include <QMetaType>
#include <QString>

// A number of files and their total size in bytes.
struct Count
{
    int files = 0;
    qint64 bytes = 0;

    Count() = default;
    Count(int files, qint64 bytes) : files(files), bytes(bytes) {}

    Count &operator+=(const Count &other)
    {
        files += other.files;
        bytes += other.bytes;
        return *this;
    }
    Count operator+(const Count &other) const { return Count(*this) += other; }
    // Files may go negative; bytes are never negative (0 when `other` holds as many or more).
    Count operator-(const Count &other) const;

    bool operator==(const Count &other) const { return files == other.files && bytes == other.bytes; }
    bool operator!=(const Count &other) const { return !(*this == other); }

    // "%1 files %2": the file count and the readable size of the bytes.
    QString toString() const;
};

// Two counts carried together, (done, total) in the download-queue signals.
struct CountPair
{
    Count first;
    Count second;

    CountPair() = default;
    CountPair(const Count &first, const Count &second) : first(first), second(second) {}

    bool operator==(const CountPair &other) const { return first == other.first && second == other.second; }
    bool operator!=(const CountPair &other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(Count)
Q_DECLARE_METATYPE(CountPair)

// Registers "Count" and "CountPair" (and "Error") by name, so that they can
// travel in queued calls made by slot name. Also done when this library's
// objects are loaded; the program's entry calls it once to be sure.
void register_core_meta_types();
