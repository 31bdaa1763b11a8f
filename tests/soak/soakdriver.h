#pragma once

// The randomized sync soak: two real clients (two devices of one account,
// each in a home of its own) and the service emulator, random changes in both
// sync folders and through another device of the account, faults of the
// service for a while, clients killed (SIGKILL) and started again; then a
// quiet phase and the checks: the sides converged, no content was lost,
// nothing outside the sync folders changed, every database of the clients is
// sound, no client crashed.
//
// Seeded: the operations drawn depend on the seed alone (what they find on
// disk decides only whether each one can be carried out), so a seed replays
// the same operations. A failure prints the seed and the operation log.

#include "soakmodel.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QVector>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <sys/types.h>

namespace yemu {
class Emulator;
}

namespace testsupport {
class SmallVolume;
}

namespace soak {

struct Options
{
    quint32 seed = 0;
    int ops = 300;          // operations at most
    int minutes = 10;       // time for the operations at most
    int clients = 2;        // 0: the service and its other device only
    int settleSeconds = 300; // time the sides have to converge after the last change
    QString yelvo;          // the client program
    QString workDir;        // empty: a temporary folder, kept on failure
    bool verbose = false;
    bool force = false; // run on when the client's sync is the stand-in
    bool kills = true;  // clients killed at random moments
    bool faults = true; // service faults for a while
    // What a client cannot see for a while: a folder it may not read, its
    // sync folder swapped for an empty one or its volume unmounted while it is
    // stopped, an overflow of its change watcher. Off unless asked for.
    bool visibility = false;
    QString logLevel = QStringLiteral("DEBUG"); // the clients' log level
};

struct Figures
{
    int opsRun = 0;
    int opsSkipped = 0; // operations of which a side could not make some change
    int clientsKilled = 0;
    int faultPeriods = 0;
    int visibilityFaults = 0; // folders hidden, roots swapped or unmounted, watcher overflows
    int integrityChecks = 0;
    int confirmations = 0; // held deletions the soak confirmed as the user
    qint64 convergenceMs = -1;
    QVector<qint64> propagationMs; // a content written on one side, until another client held it
    int contentsWritten = 0;
    int contentsLive = 0;
};

class Side;

class Driver
{
public:
    explicit Driver(Options options);
    ~Driver();

    // Runs the whole soak; 0 passed, 1 a check failed, 2 the set-up failed,
    // SkippedStatus when the client does not run its sync engine.
    static constexpr int SkippedStatus = 77;
    int run();
    const Figures &figures() const { return m_figures; }
    const QStringList &opLog() const { return m_log; }
    QStringList failures() const { return m_failures; }

private:
    struct Client
    {
        QString name;
        QString root;
        QString syncFolder() const { return root + QStringLiteral("/home/Yelvocloud"); }
        QString canaryFolder() const { return root + QStringLiteral("/home/Yelvocloud-canary"); }
        std::unique_ptr<QProcess> process;
        bool killed = false;
        int restartAtOp = -1;
        Tree canary;
        // The tmpfs that holds the client's home (and so its sync folder),
        // bound onto the home so that it can be unmounted and mounted again;
        // null when mounting is not allowed (volumeWhy says why).
        std::unique_ptr<testsupport::SmallVolume> volume;
        QString volumeWhy;
        // What the client's log says of the deletions it holds for the
        // user's confirmation, read on from logOffset at each look.
        qint64 logOffset = 0;
        QByteArray logRest;     // a line not finished yet
        QStringList heldRound;  // the held deletions of the round being read
        QStringList held;       // what it holds now (absolute paths)
        bool asks = false;      // it asked for the user's confirmation and got no answer yet
    };

    // A visibility fault that is on: what a client cannot see, and what was
    // there when it stopped seeing it.
    struct Hidden
    {
        enum Kind { Unreadable, Swapped, Unmounted };
        Kind kind = Unreadable;
        int client = 0;
        int op = 0;
        QString path;  // relative to the sync folder; empty: the whole sync folder
        QString away;  // a swapped sync folder: where the real one waits
        mode_t mode = 0755;
        Tree snapshot; // what was hidden, relative to the sync folder (service names too)
        int untilOp = 0;
        qint64 untilMs = 0;
        qint64 visibleSinceMs = -1; // visible again: the changes of the client stay held a little longer
        QString what() const;
    };

    bool setUp(QString *why);
    bool setUpClient(Client &client, QString *why);
    void startClient(Client &client);
    // False when a client's sync is the stand-in that synchronises nothing.
    bool clientsSync();
    void killClient(Client &client);
    // A clean stop (SIGTERM, then SIGKILL after a minute), not counted as a kill.
    void stopClient(Client &client);
    QStringList clientProgram(QString *program) const;
    // The client's environment: its own home and folders, and a runtime
    // folder short enough for the local socket that a second start of the
    // program (the user's confirmation) talks to the client through.
    QProcessEnvironment clientEnvironment(const Client &client) const;
    // A client that ended without being killed: how it ended (exit status or
    // signal, a crash dump) and the end of its output and its log.
    QStringList crashedClients();
    QString howItEnded(const Client &client) const;
    static QStringList lastLines(const QString &path, int count, const QString &what);

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    // Waits while the emulator's event loop runs (its push endpoint needs it).
    void wait(int ms);

    // The operations.
    void step(int op);
    // The visibility faults, drawn from a stream of their own so that the
    // other operations of a seed stay the same with them or without them.
    void visibilityStep(int op);
    void hideFolder(int op, Client &client, const QString &path, bool restart, int length, int seconds);
    void hideRoot(int op, Client &client, Hidden::Kind kind, int length, int seconds);
    void overflowWatcher(int op, Client &client, const QString &folder, int size, quint32 noiseSeed);
    void endHidden();
    // Whether an operation on a side at a path must wait: the client cannot see
    // it, or sees it again only since a moment.
    bool heldBack(const Side &side, const QString &path);
    // The service's changes since the last look: a deletion by the client of
    // something it could not see fails the run.
    void checkHiddenDeletions();
    // Reads what the clients logged since the last look. A client that holds
    // deletions for the user's confirmation, all of them made by the soak's
    // own operations on its side while it could see that side, gets the
    // confirmation the user would give (yelvo --confirm-deletions sync);
    // other held deletions stay held, and are named when the sides do not
    // converge.
    void answerHeldDeletions();
    void answerHeldDeletionsOnce();
    bool madeHere(int sideIndex, const Tree &tree, const QString &relative) const;
    void releaseVolumes(bool keepCopy);
    QString newName(bool folder, bool localSide);
    QString pickFile();
    QString pickFolder(bool rootToo);
    QByteArray content(int op, const QString &side, int size);
    void note(const QString &line)
    {
        m_log << line;
        m_logTimes << QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz "));
    }
    // A line of the operation log as written out: with the time of day it
    // was noted, to be read beside the clients' logs.
    QString stampedLine(int index) const { return m_logTimes.value(index) + m_log.value(index); }
    void outcome(const QString &text);

    // Operations on one side, each recording what it did in the oracle.
    void writeFile(Side &side, const QString &path, const QByteArray &bytes, int op);
    void appendFile(Side &side, const QString &path, const QByteArray &bytes, int op);
    void removePath(Side &side, const QString &path, int op);
    void renamePath(Side &side, const QString &from, const QString &to);
    void makeFolder(Side &side, const QString &path);

    // The ideal tree the draws are made on: every operation as if it had
    // reached every side at once.
    void idealWrite(const QString &path);
    void idealRemove(const QString &path);
    void idealRename(const QString &from, const QString &to);
    void idealFolder(const QString &path);

    // Looks at every side: records when the contents written arrived.
    void observe();
    QVector<Tree> trees();
    bool converged(const QVector<Tree> &trees) const;
    void quietPhase();
    void endFaults();
    // Every SQLite file of the clients (of the one named only, when given).
    void checkIntegrity(const QString &when, const QString &only = QString());
    void finalChecks();
    QString sideName(int index) const;

    Options m_options;
    std::mt19937 m_rng;
    QString m_work;
    bool m_temporaryWork = false;
    QString m_user = QStringLiteral("soakuser");
    QString m_remoteRoot;
    std::unique_ptr<yemu::Emulator> m_emulator;
    std::vector<Client> m_clients;
    QVector<Side *> m_sides; // the clients' folders, then the service
    std::vector<std::unique_ptr<Side>> m_ownedSides;
    QVector<TreeReader> m_readers;

    QMap<QString, bool> m_ideal; // path -> folder
    // Per client: the paths the soak removed or renamed away in its sync folder.
    QVector<QSet<QString>> m_goneBy;
    bool m_answering = false; // a confirmation under way
    std::unique_ptr<QTemporaryDir> m_runtime; // the clients' runtime folders, below a short path
    int m_nameCounter = 0;
    Oracle m_oracle;
    QStringList m_log;
    QStringList m_logTimes; // the time of day of each line of m_log
    QStringList m_failures;
    Figures m_figures;
    int m_faultsUntilOp = -1;
    std::mt19937 m_visibilityRng;
    std::optional<Hidden> m_hidden;
    qint64 m_changesSeen = -1;
    int m_hiddenDeletions = 0;
    bool m_clientsBypassPermissions = false; // root without a way to drop the capabilities
    QString m_setpriv; // runs the clients without the capabilities that pass file permissions by
    int m_substitutes = 0;
    bool m_opSkipped = false; // a change of the running operation could not be made
    QElapsedTimer m_clock;
    qint64 m_lastChangeMs = 0;
    qint64 m_lastObserveMs = -1000000;
    bool m_observing = false; // the operations run: waits look for arrivals
    // Content -> when and by which side it was written, until every other client holds it.
    struct Pending
    {
        qint64 writtenMs = 0;
        int side = 0;
    };
    QHash<QByteArray, Pending> m_pending;
};

} // namespace soak
