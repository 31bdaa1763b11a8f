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
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace yemu {
class Emulator;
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
    QString logLevel = QStringLiteral("DEBUG"); // the clients' log level
};

struct Figures
{
    int opsRun = 0;
    int opsSkipped = 0; // operations of which a side could not make some change
    int clientsKilled = 0;
    int faultPeriods = 0;
    int integrityChecks = 0;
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
    };

    bool setUp(QString *why);
    bool setUpClient(Client &client, QString *why);
    void startClient(Client &client);
    // False when a client's sync is the stand-in that synchronises nothing.
    bool clientsSync();
    void killClient(Client &client);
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
    QString newName(bool folder, bool localSide);
    QString pickFile();
    QString pickFolder(bool rootToo);
    QByteArray content(int op, const QString &side, int size);
    void note(const QString &line) { m_log << line; }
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
    int m_nameCounter = 0;
    Oracle m_oracle;
    QStringList m_log;
    QStringList m_failures;
    Figures m_figures;
    int m_faultsUntilOp = -1;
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
