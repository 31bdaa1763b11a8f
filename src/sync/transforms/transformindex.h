#pragma once

// The process-wide registry of name repairs that could not be done on disk
// yet. Users register failed transforms, ask how a path relates to them, and
// drop or move entries when folders go away or move; every 30 seconds each
// entry is applied again until it succeeds.

#include "transform.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

class QTimer;

namespace transforms {

class index : public QObject
{
    Q_OBJECT

public:
    // How a path P relates to a registered transform (source S, target G),
    // tested per entry in the order 6, 5, 4, 2, 3, 1.
    enum state {
        Unknown = 0,
        SourceBelowPath = 1, // S lies below P
        PathBelowSource = 2, // P lies below S
        TargetBelowPath = 3, // G lies below P
        PathBelowTarget = 4, // P lies below G
        SourceEquals = 5,    // S equals P
        TargetEquals = 6,    // G equals P
    };

    static constexpr int RetryIntervalMs = 30000;

    // The process-wide index, made on first use on the calling thread.
    static std::shared_ptr<index> instance();

    ~index() override;

    // The state of the first entry that relates to the path, and that entry
    // (Unknown and null when none does).
    std::pair<int, transform_ptr> lookup(const QString &path) const;
    // Registers a transform that still has to be done, according to how its
    // source relates to the entries: covered (2, 3, 5) changes nothing; a
    // folder above registered entries (1) replaces them; anything else adds
    // it. A registration emits added and arms the retry timer.
    void check(const transform_ptr &t);
    // Drops every entry whose source lies strictly below path; answers how
    // many went.
    int remove(const QString &path);
    // The same, and the entry whose source is the path itself (the entry
    // went with it).
    int removeWithin(const QString &path);
    // A folder moved from `from` to `to`: every entry whose source lies below
    // `from` is moved with it; answers how many.
    int rename(const QString &from, const QString &to);

    // A copy of the entries, in registration order.
    std::vector<transform_ptr> entries() const;
    bool isRetryTimerActive() const;
    // How path relates to one transform (the states above).
    static int stateOf(const QString &path, const transform_ptr &t);

signals:
    void added(transforms::transform_ptr t);
    void removed(transforms::transform_ptr t);

public slots:
    // One retry pass over every entry; the argument is not used.
    void retry(transforms::transform_ptr unused = transforms::transform_ptr());

private:
    index();
    int dropEntries(const QString &path, bool itself);
    // Starts the retry timer on the index's own thread.
    void armTimer();

    mutable QMutex m_mutex;
    std::vector<transform_ptr> m_entries;
    QTimer *m_timer = nullptr;
};

// The index's rename: moves the registered transforms below `from` to `to`.
int count_matches(const QString &from, const QString &to);

} // namespace transforms
