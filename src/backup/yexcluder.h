#pragma once

#include <QMetaType>
#include <QMultiHash>
#include <QString>
#include <QStringList>

#include <memory>

class YExcluderPrivate;

// Decides whether a local path is excluded from backup by a set of
// exclusion patterns. Patterns are "/"-separated; a part may hold "*"
// wildcards, a part of only asterisks stands for exactly one path part.
// A pattern without "*" that starts with "/" is anchored: it excludes that
// path and everything below it. Not thread-safe: one excluder per owner.
class YExcluder
{
public:
    // Patterns by mount point id; key -1 holds those that apply to every folder.
    using YExcludes = QMultiHash<int, QString>;

    enum ExcludeState {
        NotExcluded = 0,
        ExactMatch = 1,  // a drive-path pattern, or equal to an anchored pattern
        BelowMatch = 2,  // below an anchored pattern, or a single-star suffix match
        PatternMatch = 3,
        IgnoredName = 4, // ends with one of the program's ignored file names
    };

    YExcluder();
    ~YExcluder();
    YExcluder(const YExcluder &) = delete;
    YExcluder &operator=(const YExcluder &) = delete;

    void add(const QString &pattern);
    void remove(const QString &pattern);

    int excludeState(const QString &path) const;
    bool isExcluded(const QString &path) const { return excludeState(path) != NotExcluded; }
    QString matchingPattern(const QString &path) const;
    QStringList pathPatterns() const;

    // More than three characters, ":" second and "/" or "\" third.
    static bool isDrivePath(const QString &pattern);

private:
    std::unique_ptr<YExcluderPrivate> d;
};

Q_DECLARE_METATYPE(YExcluder::YExcludes)
