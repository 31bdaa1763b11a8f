/*
 * Checks which work a sync client queues when the disk, its database and the service disagree.
 * Table rows write the three sides as short strings; worldOf turns them into a World, an
 * Environment lets the code under test act on it, and reconcile returns queues that describe
 * prints for comparison with the expected text. Reconciling can itself change the World's files
 * and rows, and several tests look for just that. Other tests hand single findings to
 * ReconcileRules, where the order of the calls is part of the case. The fingerprint tests stand
 * apart and pin down equality, hash and key.
 */
#include "reconcilemodel.h"

#include "capturedlog.h"

#include <QCryptographicHash>
#include <QtTest>

using namespace recmodel;

namespace {

// The worlds and describe use names relative to the sync folder, while the rules take full paths.
// L gives the path on disk and R the one on the service; swapping them hands a rule a path of the
// wrong side.
QString L(const QString &rel)
{
    return localPath(rel);
}

QString R(const QString &rel)
{
    return remotePath(rel);
}

// The SHA-1 a fingerprint's key is: over its fields, each ended by a zero byte.
QByteArray sha1Fields(const QList<QByteArray> &fields)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const QByteArray &field : fields) {
        hash.addData(field);
        // The length has to be given: read as a C string, "\0" is empty and would add nothing.
        // Without the zero byte, fields could run together: sizes and times 1, 1700000000 and 11,
        // 700000000 both join to 11700000000.
        hash.addData("\0", 1);
    }
    return hash.result();
}

} // namespace

// The comparison of the three views and the queueing rules, in memory: each
// case names the disk, the database and the service before, and the work
// that must be queued.
class tst_ReconcileRules : public QObject
{
    Q_OBJECT

private slots:
    // With a fixed seed QHash iterates in the same order on every run, so a result that depends on
    // that order can be repeated. QtTest calls this before the first test, ahead of the hashes the
    // tests fill.
    void initTestCase() { qSetGlobalQHashSeed(0); }

    void fingerprints_data()
    {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QVariantList>("a");
        QTest::addColumn<QVariantList>("b");
        QTest::addColumn<bool>("equal");
        // Local: size, modified, path. Remote: size, path, checksum, modified, revision.
        QTest::newRow("same file") << false << QVariantList{5, 100, "/s/a"} << QVariantList{5, 100, "/s/a"} << true;
        QTest::newRow("one second later") << false << QVariantList{5, 100, "/s/a"} << QVariantList{5, 101, "/s/a"} << false;
        // Neither letter exists in Latin-1, so a key built from a Latin-1 form could not tell
        // these two files apart. The expected key therefore takes the path as UTF-8.
        QTest::newRow("non-Latin-1 names of one size and time")
            << false << QVariantList{5, 100, QStringLiteral("/s/\u0416.txt")}
            << QVariantList{5, 100, QStringLiteral("/s/\u0429.txt")} << false;
        QTest::newRow("size and time digits shifted") << false << QVariantList{1, 1700000000, "/s/a"}
                                                      << QVariantList{11, 700000000, "/s/a"} << false;
        // The minus signs have to reach the key: with absolute values, -1 and -100 would give the
        // same fields as 1 and 100.
        QTest::newRow("negative size and time") << false << QVariantList{-1, -100, "/s/a"} << QVariantList{1, 100, "/s/a"}
                                                << false;
        QTest::newRow("names differing in case") << false << QVariantList{5, 100, "/s/A"}
                                                 << QVariantList{5, 100, "/s/a"} << false;
        // Time and revision are no part of a remote file's identity. Going from time 100, revision
        // 1 to time 200, revision 2 leaves the fingerprints equal as long as size, path and
        // checksum stay the same.
        QTest::newRow("remote: only the time changed") << true << QVariantList{5, "/u/a", "aa", 100, 1}
                                                       << QVariantList{5, "/u/a", "aa", 200, 2} << true;
        QTest::newRow("remote: checksum changed") << true << QVariantList{5, "/u/a", "aa", 100, 1}
                                                  << QVariantList{5, "/u/a", "ab", 100, 1} << false;
        QTest::newRow("remote: non-Latin-1 names")
            << true << QVariantList{5, QStringLiteral("/u/\u0416"), "aa", 100, 1}
            << QVariantList{5, QStringLiteral("/u/\u0429"), "aa", 100, 1} << false;
    }

    // Takes both kinds through one table: the remote flag picks which constructor reads the list,
    // so the positions in a and b mean different things for each kind. Each key is also computed
    // anew with sha1Fields, which catches a changed field order that comparing two fingerprints
    // with each other would miss.
    void fingerprints()
    {
        QFETCH(bool, remote);
        QFETCH(QVariantList, a);
        QFETCH(QVariantList, b);
        QFETCH(bool, equal);
        if (remote) {
            const auto make = [](const QVariantList &v) {
                return YSync::RemoteFingerprint(v[0].toLongLong(), v[1].toString(), QString(), v[2].toString(),
                                                v[3].toLongLong(), 0, v[4].toInt());
            };
            QCOMPARE(make(a) == make(b), equal);
            // Equal fingerprints must have equal hashes, or a QHash lookup would miss them. For
            // the unequal rows this asks for more than a hash has to promise, namely that these
            // particular pairs do not collide.
            QCOMPARE(qHash(make(a)) == qHash(make(b)), equal);
            // The remote key has a constant "0" between size and path and leaves out time and
            // revision. For the first remote row its fields are 5, 0, /u/a and aa.
            for (const QVariantList &v : {a, b})
                QCOMPARE(make(v).key(), sha1Fields({QByteArray::number(v[0].toLongLong()), "0", v[1].toString().toUtf8(),
                                                    v[2].toString().toUtf8()}));
        } else {
            const auto make = [](const QVariantList &v) {
                return YSync::FileFingerprint(v[0].toLongLong(), v[1].toLongLong(), v[2].toString());
            };
            QCOMPARE(make(a) == make(b), equal);
            for (const QVariantList &v : {a, b})
                QCOMPARE(make(v).key(), sha1Fields({QByteArray::number(v[0].toLongLong()),
                                                    QByteArray::number(v[1].toLongLong()), v[2].toString().toUtf8()}));
        }
    }

    void threeWay_data()
    {
        QTest::addColumn<QString>("disk");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("queued");

        // A name ending in a slash is a folder, and name=value is a file whose value stands for
        // its content. Parent folders may be left out, since a file's path implies them: "d/e/f=1
        // d/g=2 h=3" is the same tree as this one. In the queued column L and R tell on which side
        // a change to a folder, a delete or a move was found, and the entries stand in
        // alphabetical order, not in the order they run.
        const QString base = QStringLiteral("d/ d/e/ d/e/f=1 d/g=2 h=3");
        QTest::newRow("all in step") << base << base << base << "";
        QTest::newRow("new on disk") << base + " d/n=9" << base << base << "UP d/n";
        QTest::newRow("new on the service") << base << base << base + " d/n=9" << "DOWN d/n";
        QTest::newRow("changed on disk, service as recorded")
            << "d/e/f=1 d/g=2x h=3" << base << base << "UP d/g";
        QTest::newRow("changed on the service") << base << base << "d/e/f=1 d/g=2x h=3" << "DOWN d/g";
        QTest::newRow("changed on both sides") << "d/e/f=1 d/g=2x h=3" << base << "d/e/f=1 d/g=2y h=3"
                                               << "CONFLICT d/g";
        // A change on each side is no conflict when the files differ: h comes down and d/g goes up
        // in the same pass.
        QTest::newRow("changed on disk while another file changed on the service")
            << "d/e/f=1 d/g=2x h=3" << base << "d/e/f=1 d/g=2 h=3y" << "DOWN h, UP d/g";
        QTest::newRow("deleted on disk") << "d/e/f=1 h=3" << base << base << "LDEL d/g";
        QTest::newRow("deleted on the service") << base << base << "d/e/f=1 h=3" << "RDEL d/g";
        // Four entries are gone from disk (d, d/e, d/e/f and d/g), yet one delete of the topmost
        // folder covers them.
        QTest::newRow("folder with subfolder deleted on disk") << "h=3" << base << base << "LDEL d";
        QTest::newRow("folder deleted on the service") << base << base << "h=3" << "RDEL d";
        QTest::newRow("folder renamed on disk in letter case")
            << "D/e/f=1 D/g=2 h=3" << base << base << "LMOVE d>D";
        QTest::newRow("file renamed on disk in letter case")
            << "d/e/f=1 d/G=2 h=3" << base << base << "LMOVE d/g>d/G";
        // A move is recognised here only for a change of letter case. Under another name, d/k is a
        // new file even with the value of d/g, so the old name is deleted and the new one
        // uploaded.
        QTest::newRow("file given another name on disk")
            << "d/e/f=1 d/k=2 h=3" << base << base << "LDEL d/g, UP d/k";
        QTest::newRow("folder renamed on the service in letter case")
            << base << base << "D/e/f=1 D/g=2 h=3" << "RMOVE d>D";
        QTest::newRow("file renamed on the service in letter case")
            << base << base << "d/e/f=1 d/G=2 h=3" << "RMOVE d/g>d/G";
        // Linux keeps "G" and "g" apart: a second file, not a rename.
        QTest::newRow("a second name differing only in case on disk")
            << base + " d/G=2" << base << base << "UP d/G";
        QTest::newRow("a second name differing only in case on the service")
            << base << base << base + " d/G=2" << "DOWN d/G";
        // The disk alone would give LMOVE d/g>d/G, but the service already has a d/G with value 5.
        // Moving onto it would overwrite that file, so d/G becomes a conflict and only the old
        // name is deleted.
        QTest::newRow("case rename on disk onto a name the service just made")
            << "d/e/f=1 d/G=2 h=3" << base << base + " d/G=5" << "CONFLICT d/G, LDEL d/g";
        // Same size and time, names that share no Latin-1 form.
        QTest::newRow("new file beside a non-Latin-1 twin of equal size and time")
            << QStringLiteral("\u0416=1 \u0429=1") << QStringLiteral("\u0416=1") << QStringLiteral("\u0416=1")
            << QStringLiteral("UP \u0429");
        QTest::newRow("folder new on both sides") << base + " n/" << base << base + " n/" << "";
        QTest::newRow("folder new on disk") << base + " n/" << base << base << "LADD n";
        QTest::newRow("folder new on the service") << base << base << base + " n/" << "RADD n";
        // A change beats a delete. The database has value 2 and the service 2y, so the file is
        // fetched again instead of being deleted there.
        QTest::newRow("deleted on disk, changed on the service")
            << "d/e/f=1 h=3" << base << "d/e/f=1 d/g=2y h=3" << "DOWN d/g";
        // Deleting d on the service would take the new d/e/n with it. This pass queues only the
        // download and leaves out deletes for d/e/f and d/g as well.
        QTest::newRow("folder deleted on disk, file added in it on the service")
            << "h=3" << base << base + " d/e/n=8" << "DOWN d/e/n";
        // Unlike the case above, the old files are still deleted, one by one. An RDEL of d or d/e
        // would remove d/e/n from disk before its upload.
        QTest::newRow("folder deleted on the service, file added in it on disk")
            << base + " d/e/n=8" << base << "h=3" << "RDEL d/e/f, RDEL d/g, UP d/e/n";
        QTest::newRow("folder deleted on the service, file changed in it on disk")
            << "d/e/f=1x d/g=2 h=3" << base << "h=3" << "RDEL d/g, UP d/e/f";
        // The changed file keeps its own folders; the folder beside them is
        // still gone from the service and goes here too.
        QTest::newRow("folder deleted on the service, file changed in one of its subfolders on disk")
            << "d/e/f=1x d/g=2 d/k/ d/k/m=4 h=3" << base + " d/k/ d/k/m=4" << "h=3" << "RDEL d/g, RDEL d/k, UP d/e/f";
        // With d/k/m changed as well, d/k can no longer go as a whole. Of the files below d only
        // d/g is unchanged, so it is the only delete.
        QTest::newRow("folder deleted on the service, files changed in two of its subfolders on disk")
            << "d/e/f=1x d/g=2 d/k/ d/k/m=4x h=3" << base + " d/k/ d/k/m=4" << "h=3" << "RDEL d/g, UP d/e/f, UP d/k/m";
        // When a file and a folder claim one new name, the service's entry keeps it and the one on
        // disk moves aside to the (Conflicted) name. The next row is the same clash with the kinds
        // swapped.
        QTest::newRow("file new on disk where the service made a folder")
            << base + " x=4" << base << base + " x/y=5" << "DOWN x/y, RADD x, UP x(Conflicted)";
        QTest::newRow("folder new on disk where the service made a file")
            << base + " x/y=4" << base << base + " x=5" << "DOWN x, LADD x(Conflicted)";
        // Both entries name d/g but mean different things: the old file has to leave the disk and
        // the new folder has to be created in its place.
        QTest::newRow("file replaced by a folder on the service") << base << base << "d/ d/e/ d/e/f=1 d/g/ h=3"
                                                                   << "RADD d/g, RDEL d/g";
        QTest::newRow("file replaced by a folder on disk")
            << "d/ d/e/ d/e/f=1 d/g/ d/g/i=7 h=3" << base << base << "LADD d/g(Conflicted), LDEL d/g";
        // Three differences exist: d against D, e against E, and the new folder d/n. Only the
        // outermost rename is queued at first, as the paths below it change once it has run; the
        // later rounds in threeWay must settle the rest.
        QTest::newRow("renamed in case on disk inside a folder the service renamed in case")
            << "d/E/f=1 d/g=2 d/n/ h=3" << base << "D/e/f=1 D/g=2 h=3" << "RMOVE d>D";
        QTest::newRow("moved into a folder on disk that the service renamed in case")
            << "d/e/f=1 d/g=2 d/n=4 h=3" << base << "D/e/f=1 D/g=2 D/n=5 h=3" << "RMOVE d>D, UP d/n";
    }

    // Checks the first queue exactly, then plays it through. apply carries out the queued work on
    // the World, and reconciling again must end with nothing to do and no differences between the
    // views. A rule change can thus fail here even when the first queue still looks right.
    void threeWay()
    {
        QFETCH(QString, disk);
        QFETCH(QString, database);
        QFETCH(QString, service);
        QFETCH(QString, queued);
        World w = worldOf(disk, database, service);
        Environment env(w);
        YSync::ReconcileQueues q = YSync::reconcile(inputsOf(w), env);
        // Reconciling may leave deletes of entries that lie below one another, so they are reduced
        // before the queue is compared with the table.
        q.reduceLocalDeletes();
        QCOMPARE(describe(q), queued);
        QCOMPARE(queueFaults(w, q), QString());

        // The work brings the views together, with nothing lost.
        for (int round = 0; round < 5 && !q.isEmpty(); ++round) {
            apply(w, q);
            Environment next(w);
            q = YSync::reconcile(inputsOf(w), next);
        }
        QVERIFY2(q.isEmpty(), qPrintable(describe(q)));
        QCOMPARE(differences(w), QString());
    }

    // Folders registered for the new folders on disk, before anything runs.
    void newLocalFoldersGetTheirRows()
    {
        World w = worldOf("a/b/c/", "", "");
        Environment env(w);
        const YSync::ReconcileQueues q = YSync::reconcile(inputsOf(w), env);
        // Nothing has been applied at this point, so the rows come from reconcile itself. Parents
        // are registered along with the deepest folder.
        QCOMPARE(QStringList(w.folders.keys()), QStringList({"a", "a/b", "a/b/c"}));
        QCOMPARE(describe(q), QStringLiteral("LADD a, LADD a/b, LADD a/b/c"));
    }

    void remoteDeleteKeepsBlockedUploads_data()
    {
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("queued");
        // The folders above a blocked upload have to stay too. With d/e/f blocked, neither d nor
        // d/e may go and only d/g is deleted; with d/g blocked, d stays but d/e can go as a whole.
        QTest::newRow("blocked upload below the folder") << "d/e/f" << "RDEL d/g";
        QTest::newRow("blocked upload of the file itself") << "d/g" << "RDEL d/e";
        QTest::newRow("nothing blocked") << "" << "RDEL d";
    }

    // A folder deleted on the service while the user's upload below it is
    // blocked stays on disk: the retried upload brings it back there.
    void remoteDeleteKeepsBlockedUploads()
    {
        QFETCH(QString, blocked);
        QFETCH(QString, queued);
        const QString base = QStringLiteral("d/ d/e/ d/e/f=1 d/g=2 h=3");
        World w = worldOf(base, base, "h=3");
        if (!blocked.isEmpty())
            w.blockedUploads.insert(blocked);
        Environment env(w);
        CapturedLog log;
        const YSync::ReconcileQueues q = YSync::reconcile(inputsOf(w), env);
        QCOMPARE(describe(q), queued);
        if (!blocked.isEmpty())
            QVERIFY(log.contains(QStringLiteral("Ignoring missing folder due to block")));
    }

    void sharedFolders_data()
    {
        QTest::addColumn<QString>("disk");
        QTest::addColumn<QString>("dotfileIn");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QString>("queued");
        QTest::addColumn<bool>("dotfileDropped");
        QTest::addColumn<QString>("service");  // empty: as the database
        const QString db = QStringLiteral("s/ s/a=1 t/");
        // The dotfile in a folder names the path under which the share was recorded. Here s is
        // gone from disk and the dotfile in t/s2 still names s, which shows a move and saves
        // deleting and uploading the content again.
        QTest::newRow("share moved on disk") << "t/ t/s2/a=1" << "t/s2" << "s" << "LMOVE s>t/s2" << false << "";
        QTest::newRow("share renamed on disk") << "q/a=1 t/" << "q" << "s" << "LMOVE s>q" << false << "";
        // The same dotfile means something else while s is still on disk: t/copy is then a copy.
        // It is added as a new folder with its file, and its dotfile is listed in copiedDotfiles
        // so that two folders do not claim one share.
        QTest::newRow("share copied by the user")
            << "s/a=1 t/ t/copy/a=1" << "t/copy" << "s" << "LADD t/copy, UP t/copy/a" << true << "";
        // The recorded path is not in the database, so there is nothing to move from. The folder
        // is treated as an ordinary new one and the dotfile is listed for dropping.
        QTest::newRow("dotfile naming a folder never synced")
            << "s/a=1 t/ x/" << "x" << "elsewhere" << "LADD x" << true << "";
        QTest::newRow("dotfile naming its own folder") << "s/a=1 t/ s2/" << "s2" << "s2" << "" << false << "";
        // The service renamed it the same way: moving there would upload over it.
        QTest::newRow("share moved where the service has that folder already")
            << "S/a=1 t/" << "S" << "s" << "CONFLICT S/a, LDEL s, RDEL s" << false << "S/a=1 t/";
    }

    void sharedFolders()
    {
        QFETCH(QString, disk);
        QFETCH(QString, dotfileIn);
        QFETCH(QString, recorded);
        QFETCH(QString, queued);
        QFETCH(bool, dotfileDropped);
        QFETCH(QString, service);
        const QString db = QStringLiteral("s/ s/a=1 t/");
        World w = worldOf(disk, db, service.isEmpty() ? db : service);
        Environment env(w);
        // Read as "the folder dotfileIn holds a dotfile that names recorded". It has to be in
        // place before reconcile runs, which looks it up through the Environment.
        env.dotfiles.insert(L(dotfileIn), L(recorded));
        const YSync::ReconcileQueues q = YSync::reconcile(inputsOf(w), env);
        QCOMPARE(describe(q), queued);
        QCOMPARE(q.copiedDotfiles, dotfileDropped ? QStringList{L(dotfileIn) + "/.yelvocloud"} : QStringList());
    }

    // A new folder on disk where the service has a new file: the folder
    // moves aside to its conflict name and the file takes its place.
    void newFolderAgainstNewRemoteFile()
    {
        World w = worldOf("h=3 n/ n/x=4", "h=3", "h=3 n=5");
        Environment env(w);
        const YSync::ReconcileQueues q = YSync::reconcile(inputsOf(w), env);
        QCOMPARE(describe(q), QStringLiteral("DOWN n, LADD n(Conflicted)"));
        // Nothing was applied, so it is reconcile that renames the folder on disk. Were that left
        // to the queue, the download of n could meet the folder still in its place.
        QVERIFY(w.disk.contains("n(Conflicted)/x"));
        QVERIFY(!w.disk.contains("n"));
    }

    void missingSyncFolderDeletesNothing()
    {
        const QString base = QStringLiteral("d/ d/g=2 h=3");
        World w = worldOf(base, base, base);
        Environment env(w);
        YSync::ReconcileInputs in = inputsOf(w);
        // Database and service stay filled while the walk returns nothing, which looks just like a
        // user who deleted everything. Only the missing root tells the two apart.
        in.filesystemFiles.clear();
        in.localFolders.clear();
        // The walk found nothing, and the root itself is gone.
        class GoneRoot : public Environment
        {
        public:
            using Environment::Environment;
            // Reports nothing but the file system root as present, so the sync folder and all
            // below it count as missing, as with a drive that is not mounted.
            bool exists(const QString &p) const override { return p == QLatin1String("/"); }
        } gone(w);
        const YSync::ReconcileQueues q = YSync::reconcile(in, gone);
        QVERIFY2(q.localDeletes.isEmpty(), qPrintable(describe(q)));
    }

    // The rules one at a time, as the comparison offers them.
    void moveCoversDeletesAndAdds()
    {
        World w = worldOf("b/ b/x=1 b/y/", "a/ a/x=1", "a/ a/x=1");
        Environment env(w);
        const YSync::ReconcileInputs in = inputsOf(w);
        YSync::ReconcileQueues q;
        YSync::ReconcileRules rules(q, env, in);
        // The last argument is true for a folder. Once a>b is queued, the three calls that follow
        // add nothing: a/x lies below the source, b/y and b/x below the target.
        rules.addLocalMove(L("a"), L("b"), true);
        rules.addLocalDelete(L("a/x"), false);
        rules.addLocalFolder(L("b/y"));
        rules.addUpload(L("b/x"));
        QCOMPARE(describe(q), QStringLiteral("LMOVE a>b"));

        // Inside a queued move: covered; around one: replaces it.
        rules.addLocalMove(L("a/x"), L("b/x"), false);
        QCOMPARE(describe(q), QStringLiteral("LMOVE a>b"));
        YSync::ReconcileQueues q2;
        YSync::ReconcileRules rules2(q2, env, in);
        // The inner move comes first this time. The result must be the same single entry, because
        // the comparison may find a child before its parent.
        rules2.addLocalMove(L("a/x"), L("b/x"), false);
        rules2.addLocalMove(L("a"), L("b"), true);
        QCOMPARE(describe(q2), QStringLiteral("LMOVE a>b"));
        // Moves on the service follow the same rule in both orders: p>r replaces the earlier
        // p/q>r/q and swallows the later p/z>r/z.
        rules2.addRemoteMove(R("p/q"), R("r/q"));
        rules2.addRemoteMove(R("p"), R("r"));
        rules2.addRemoteMove(R("p/z"), R("r/z"));
        QCOMPARE(describe(q2), QStringLiteral("LMOVE a>b, RMOVE p>r"));
    }

    void deletesCoverEachOther()
    {
        World w = worldOf("h=3", "a/ a/b/ a/b/c=1 a/d=2 h=3", "h=3");
        Environment env(w);
        const YSync::ReconcileInputs in = inputsOf(w);
        YSync::ReconcileQueues q;
        YSync::ReconcileRules rules(q, env, in);
        rules.addLocalDelete(L("a/b/c"), false);  // its folders are gone too: the top one is deleted
        QCOMPARE(describe(q), QStringLiteral("LDEL a"));
        rules.addLocalDelete(L("a/d"), false);
        QCOMPARE(describe(q), QStringLiteral("LDEL a"));

        // Deletes queued by hand below one another are reduced before running.
        q.localDeletes = {L("a"), L("a/b"), L("h")};
        CapturedLog log;
        // The return value is the number of entries taken out: a/b is covered by a, so three
        // become two and the result is 1. h lies below neither and stays.
        QCOMPARE(q.reduceLocalDeletes(), 1);
        QCOMPARE(describe(q), QStringLiteral("LDEL a, LDEL h"));
        QVERIFY(log.contains(QStringLiteral("Reduced LDEL from 3 to 2")));
    }

    void uploadsAndRemoteDeletes()
    {
        World w = worldOf("a/ a/n=1", "a/ a/o=2", "");
        Environment env(w);
        const YSync::ReconcileInputs in = inputsOf(w);
        YSync::ReconcileQueues q;
        YSync::ReconcileRules rules(q, env, in);
        rules.addRemoteDelete(R("a"), true);
        QCOMPARE(describe(q), QStringLiteral("RDEL a"));
        // The question is strictly about what lies below a queued delete. With a queued, a/o is
        // below it, but a itself is not.
        QVERIFY(q.hasPendingDeleteUnder(R("a/o")));
        QVERIFY(!q.hasPendingDeleteUnder(R("a")));
        rules.addUpload(L("a/n"));  // the upload takes the folder's delete back
        QCOMPARE(describe(q), QStringLiteral("UP a/n"));
        // An upload and a delete above it exclude each other whichever is offered first. Queued
        // now, the delete would remove a/n from disk before it was sent.
        rules.addRemoteDelete(R("a"), true);  // and keeps it from coming back
        QCOMPARE(describe(q), QStringLiteral("UP a/n"));
        QVERIFY(q.uploadContainsPath(L("a/n")));
    }

    void wrongKindOnDiskFixesStaleRows()
    {
        // The service lost the file "a", which is a folder on disk now.
        World w = worldOf("a/ a/x=1", "a=1", "");
        Environment env(w);
        const YSync::ReconcileInputs in = inputsOf(w);
        YSync::ReconcileQueues q;
        YSync::ReconcileRules rules(q, env, in);
        // The delete is meant for a file, but on disk that name is now the user's folder with a/x
        // in it. Carrying it out could destroy the folder, so only the row of the lost file is
        // removed.
        rules.addRemoteDelete(R("a"), false);
        QVERIFY(q.isEmpty());
        QVERIFY(!w.rows.contains("a"));
    }

    void changedFileWhileDownloading()
    {
        World w = worldOf("a=1x", "a=1", "a=1y");
        w.rows["a"].state = YSyncFile::DownloadingFileState;
        w.service["a"].revision = 7;
        Environment env(w);
        const YSync::ReconcileInputs in = inputsOf(w);
        YSync::ReconcileQueues q;
        YSync::ReconcileRules rules(q, env, in);
        CapturedLog log;
        // Disk, database and service hold 1x, 1 and 1y, which would otherwise be a conflict. As
        // the row is already downloading, it just takes over revision 7 and the new checksum, and
        // no second entry is queued.
        rules.resolveChangedFile({R("a")}, L("a"));
        QVERIFY(q.isEmpty());
        QCOMPARE(w.rows["a"].revision, 7);
        QCOMPARE(w.rows["a"].checksum, checksumOf("1y"));
        QVERIFY(log.contains(QStringLiteral("New revision for download.")));
    }

    void conflictsAreQueuedOnce()
    {
        World w = worldOf("a=1x", "a=1", "a=1y");
        Environment env(w);
        const YSync::ReconcileInputs in = inputsOf(w);
        YSync::ReconcileQueues q;
        YSync::ReconcileRules rules(q, env, in);
        CapturedLog log;
        rules.addConflict(R("a"));
        rules.addConflict(R("a"));
        QCOMPARE(q.conflicts.size(), 1);
        QVERIFY(log.contains(QStringLiteral("Duplicate conflict??? %1").arg(R("a"))));
        // The listed file becomes the conflict's server side; nothing is downloaded.
        rules.addRemoteFile(in.remoteListing.values().first());
        QVERIFY(q.downloads.isEmpty());
        QVERIFY(q.conflicts.value(R("a")).hasServerFile);
        QCOMPARE(q.conflicts.value(R("a")).serverFile.checksum, checksumOf("1y"));
    }

    void unfinishedRename_data()
    {
        QTest::addColumn<QString>("disk");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("queued");
        QTest::addColumn<bool>("rowKept");
        // The database has a=1 and the service still agrees, so nothing is lost by uploading b and
        // deleting a.
        QTest::newRow("renamed on disk, service as recorded") << "b=1" << "a=1" << "LDEL a, UP b" << true;
        // The service now has 2 where 1 was recorded. Uploading b and deleting a would lose that
        // change, so a move is queued, which carries the service's file to the new name.
        QTest::newRow("renamed on disk, changed on the service") << "b=1" << "a=2" << "LMOVE a>b" << true;
        // Without a on the service there is nothing left to delete or move. The row for a is
        // dropped and b goes up like a new file.
        QTest::newRow("renamed on disk, gone from the service") << "b=1" << "" << "UP b" << false;
        QTest::newRow("not renamed on disk yet") << "a=1" << "a=1" << "CONFLICT a" << true;
        QTest::newRow("not renamed, target taken, gone from the service") << "a=1 b=9" << "" << "UP a, UP b" << true;
    }

    // A rename the engine began (the row waits in Moving): the renamed file
    // goes up and the old name goes, unless the service changed it since.
    void unfinishedRename()
    {
        QFETCH(QString, disk);
        QFETCH(QString, service);
        QFETCH(QString, queued);
        QFETCH(bool, rowKept);
        World w = worldOf(disk, "a=1", service);
        w.rows["a"].state = YSyncFile::MovingFileState;
        w.rows["a"].newPath = "b";
        Environment env(w);
        const YSync::ReconcileQueues q = YSync::reconcile(inputsOf(w), env);
        QCOMPARE(describe(q), queued);
        QCOMPARE(w.rows.contains("a"), rowKept);
    }

    // A delete offered after the download of something the service made
    // below it is not queued: it would delete that on the service.
    void deleteAboveAQueuedDownload()
    {
        World w = worldOf("h=3", "d/ d/a=1 h=3", "d/ d/a=1 d/n=5 h=3");
        Environment env(w);
        const YSync::ReconcileInputs in = inputsOf(w);
        YSync::ReconcileQueues q;
        YSync::ReconcileRules rules(q, env, in);
        for (const YSync::RemoteFingerprint &r : in.remoteListing) {
            if (r.remotePath() == R("d/n"))
                rules.addRemoteFile(r);
        }
        // Taken alone, this delete would grow to the topmost folder missing on disk, here d, as
        // deletesCoverEachOther shows. That would include d/n, whose download is already queued,
        // so nothing is added.
        rules.addLocalDelete(L("d/a"), false);
        QCOMPARE(describe(q), QStringLiteral("DOWN d/n"));
    }

    void inStepLogsAndQueuesNothing()
    {
        const QString base = QStringLiteral("d/ d/g=2 h=3");
        World w = worldOf(base, base, base);
        Environment env(w);
        CapturedLog log;
        const YSync::ReconcileQueues q = YSync::reconcile(inputsOf(w), env);
        QVERIFY(q.isEmpty());
        // The base has two files but only one folder, d, so the folder figure is one higher than
        // the folders it names.
        QVERIFY(log.contains(QStringLiteral("Folders are in sync : Remote(2) Filesystem(2) Database(2)")));
        QVERIFY(log.contains(QStringLiteral("Files are in sync : Remote(2) Filesystem(2) Database(2)")));
    }
};

// Starts a QCoreApplication without GUI support, so the tests also run on a machine with no
// display.
QTEST_GUILESS_MAIN(tst_ReconcileRules)
#include "tst_reconcilerules.moc"
