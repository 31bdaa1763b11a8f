// Detection of names the service cannot carry, and their repair on disk.

#include "filefixtures.h"
#include "filesystem.h"
#include "remotemapping.h"
#include "syncdata.h"
#include "transform.h"
#include "transformindex.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace transforms;

namespace {

// Renders each fix as "from >> to" in the stored order, so a comparison checks the order of the
// renames as well as their paths.
QStringList fixTexts(const transform_ptr &t)
{
    QStringList out;
    for (const fix_ptr &f : t->fixes())
        out << f->from + QStringLiteral(" >> ") + f->to;
    return out;
}

bool makeFile(const QString &path, const QByteArray &content)
{
    // mkpath() is given the parent folder, so a name ending in blanks is made by the write alone,
    // exactly as spelled.
    return QDir().mkpath(QFileInfo(path).path()) && testsupport::writeFile(path, content);
}

} // namespace

class TestTransforms : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void detection_data();
    void detection();
    void describeAndNames();
    void applyRenamesDeepestSectionFirst();
    void applyToATakenTargetTakesTheNextConflictName_data();
    void applyToATakenTargetTakesTheNextConflictName();
    void applyOfRenamesAlreadyDoneTouchesNothing();
    void applyGoesOnInAFolderRepairedMeanwhile_data();
    void applyGoesOnInAFolderRepairedMeanwhile();
    void repairThatLeavesItsFolderIsNotMade_data();
    void repairThatLeavesItsFolderIsNotMade();
    void failedRenameKeepsTheFixForTheNextApply_data();
    void failedRenameKeepsTheFixForTheNextApply();
    void renamesStayInsideTheRoot();
    void moveReplacesOnlyTheLeadingPath();
    void remoteTransformsMapIntoTheSyncFolder_data();
    void remoteTransformsMapIntoTheSyncFolder();

private:
    // One folder for all tests and rows; init() empties it before each of them.
    QTemporaryDir m_dir;
    QString root() const { return m_dir.path(); }
};

void TestTransforms::init()
{
    // The prefix is shared by the process, and a leftover one would change what detect() looks at.
    // It is cleared before and after each test, so a failing test does not pass it on.
    set_root_prefix(QString());
    QVERIFY(m_dir.isValid());
    // Some rows make names that begin with a dot; without the Hidden filter they would survive
    // into the next row.
    for (const QString &name : QDir(root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        // removeRecursively() answers true for a file, which it leaves.
        const QString path = root() + "/" + name;
        QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
    }
}

void TestTransforms::cleanup()
{
    set_root_prefix(QString());
}

void TestTransforms::detection_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("path");
    // The numbers are the codes whose names describeAndNames() checks: 0 for NoAction up to 4 for
    // RemoveInvalidWindowsChars.
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("fixes");

    QTest::newRow("good name") << "" << "/r/a/b.txt" << 0 << "" << QStringList();
    QTest::newRow("folder ending in a blank, then a file")
        << "" << "/r/a /b.txt" << 1 << "/r/a/b.txt" << QStringList{"/r/a  >> /r/a"};
    QTest::newRow("last name ends in two blanks")
        << "" << "/r/b.txt  " << 1 << "/r/b.txt" << QStringList{"/r/b.txt   >> /r/b.txt"};
    QTest::newRow("inner name ends in two blanks")
        << "" << "/r/a  /b" << 1 << "/r/a/b" << QStringList{"/r/a   >> /r/a"};
    // The first fix still carries the blank of "/r/a " on both sides, because that folder is
    // renamed after what lies inside it.
    QTest::newRow("several names, deepest fix first")
        << "" << "/r/a /b /c" << 1 << "/r/a/b/c" << QStringList{"/r/a /b  >> /r/a /b", "/r/a  >> /r/a"};
    QTest::newRow("line feed is kept") << "" << "/r/a\nb" << 0 << "" << QStringList();
    QTest::newRow("tab") << "" << "/r/a\tb" << 2 << "/r/a_b" << QStringList{"/r/a\tb >> /r/a_b"};
    QTest::newRow("line separator") << "" << QString("/r/a") + QChar(0x2028) + "b" << 2 << "/r/a_b"
                                    << QStringList{QString("/r/a") + QChar(0x2028) + "b >> /r/a_b"};
    // The NUL is added as a QChar, since inside a literal it would end the string. Each of the two
    // characters becomes one underscore.
    QTest::newRow("NUL and DEL") << "" << QString("/r/a") + QChar(0) + "b" + QChar(127) << 2 << "/r/a_b_"
                                 << QStringList{QString("/r/a") + QChar(0) + "b" + QChar(127) + " >> /r/a_b_"};
    // "e" followed by U+0301 is composed to U+00E9. The fix ends at the folder that changes; "/x"
    // shows up in the target but needs no rename.
    QTest::newRow("decomposed") << "" << QString("/r/Cafe") + QChar(0x301) + "/x" << 3
                                << QString("/r/Caf") + QChar(0xe9) + "/x"
                                << QStringList{QString("/r/Cafe") + QChar(0x301) + " >> /r/Caf" + QChar(0xe9)};
    // One fix per name, however many characters in it are bad.
    QTest::newRow("colon and question mark")
        << "" << "/r/a:b?.txt" << 4 << "/r/a_b_.txt" << QStringList{"/r/a:b?.txt >> /r/a_b_.txt"};
    QTest::newRow("all eight forbidden characters")
        << "" << "/r/1\\2|3>4\"5<6*7?8:" << 4 << "/r/1_2_3_4_5_6_7_8_"
        << QStringList{"/r/1\\2|3>4\"5<6*7?8: >> /r/1_2_3_4_5_6_7_8_"};
    // A transform follows a single rule. The question mark stays in the target and is found by a
    // new detection of the repaired path.
    QTest::newRow("blank and question mark: the blank first")
        << "" << "/r/a? " << 1 << "/r/a?" << QStringList{"/r/a?  >> /r/a?"};
    // Names that belong to the root are exempt, so neither its blank nor, in the next row, its tab
    // counts.
    QTest::newRow("root with a blank before a slash") << "/h/my /sync" << "/h/my /sync/a" << 0 << "" << QStringList();
    QTest::newRow("control character in the root only")
        << "/h/x\ty" << "/h/x\ty/a" << 0 << "" << QStringList();
    QTest::newRow("trailing blank below a root with a blank")
        << "/h/my /sync" << "/h/my /sync/a " << 1 << "/h/my /sync/a" << QStringList{"/h/my /sync/a  >> /h/my /sync/a"};
    QTest::newRow("the root itself ends in a blank") << "/h/sync " << "/h/sync " << 0 << "" << QStringList();
    // "/h/s" is not a folder above "/h/s x/a", so the exemption does not apply. The path is good
    // in its own right: its blank stands inside a name and not at the end.
    QTest::newRow("a root that is only a text prefix")
        << "/h/s" << "/h/s x/a" << 0 << "" << QStringList();
}

void TestTransforms::detection()
{
    QFETCH(QString, prefix);
    QFETCH(QString, path);
    QFETCH(int, action);
    QFETCH(QString, target);
    QFETCH(QStringList, fixes);
    set_root_prefix(prefix);
    const transform_ptr t = detect(path);
    QCOMPARE(t->action(), action);
    if (action == NoAction) {
        // For a good path the source stays empty, so callers have to check the action before they
        // use the paths.
        QCOMPARE(t->source(), QString());
        QVERIFY(t->fixes().empty());
        return;
    }
    QCOMPARE(t->source(), path);
    QCOMPARE(t->target(), target);
    QCOMPARE(fixTexts(t), fixes);
    QVERIFY(t->id() > 0);
    // Ids grow with each detection, even when the same path is examined again.
    QVERIFY(detect(path)->id() > t->id());
}

void TestTransforms::describeAndNames()
{
    const transform_ptr t = detect("/r/a /b /c");
    QCOMPARE(t->describe(), QStringLiteral("RemoveWhiteSpace /r/a /b /c >> /r/a/b/c\n"
                                           "\t[/r/a /b ] >> [/r/a /b]\n"
                                           "\t[/r/a ] >> [/r/a]\n"));
    // The position in this list is the code. Position 5 is one past the last action and gives
    // "Invalid", as does -1 below.
    const QStringList names{"NoAction", "RemoveWhiteSpace", "RemoveIllegalAscii", "NormalizeUnicodePath",
                            "RemoveInvalidWindowsChars", "Invalid"};
    for (int code = 0; code < names.size(); ++code)
        QCOMPARE(action_name(code), names.at(code));
    QCOMPARE(action_name(-1), QStringLiteral("Invalid"));
    int called = 0;
    // Returns the transform itself, which allows chaining. The callback is merely stored; whoever
    // finishes the repair runs the list, as the loop below does.
    QCOMPARE(t->onResolved([&] { ++called; }), t);
    for (const auto &cb : t->callbacks())
        cb();
    QCOMPARE(called, 1);
}

void TestTransforms::applyRenamesDeepestSectionFirst()
{
    set_root_prefix(root());
    // Two names end in a blank and the last one holds a tab. The blanks are handled first, so the
    // tab survives the first repair.
    QVERIFY(makeFile(root() + "/a /b /c\t.txt", "content"));
    const transform_ptr t = detect(root() + "/a /b /c\t.txt");
    QCOMPARE(t->action(), int(RemoveWhiteSpace));
    QVERIFY(!t->isFolder());
    // Renames "/a /b " to "/a /b" and then "/a " to "/a". In the opposite order the path in the
    // remaining fix would no longer exist.
    const transform_error_ptr result = apply(t);
    QCOMPARE(result->code, 0);
    QCOMPARE(result->path, root() + "/a/b/c\t.txt");
    QCOMPARE(t->result(), t->target());
    // A fix that was carried out leaves the list, so an empty list means that nothing is left to
    // do.
    QVERIFY(t->fixes().empty());
    QCOMPARE(testsupport::readFile(root() + "/a/b/c\t.txt"), QByteArray("content"));
    QVERIFY(!QFileInfo::exists(root() + "/a "));
    // The next rule shows on the next detection.
    const transform_ptr next = detect(result->path);
    QCOMPARE(next->action(), int(RemoveIllegalAscii));
    QCOMPARE(apply(next)->path, root() + "/a/b/c_.txt");
    QVERIFY(QFileInfo::exists(root() + "/a/b/c_.txt"));
}

void TestTransforms::applyToATakenTargetTakesTheNextConflictName_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("expected");
    QTest::newRow("file") << false << QStringList{"x.txt"} << "x(Conflicted).txt";
    // The first conflict name has no number and the second has 1. The marker goes in front of the
    // extension: "x.txt" becomes "x(Conflicted).txt", then "x(Conflicted 1).txt".
    QTest::newRow("file, first conflict name taken too")
        << false << QStringList{"x.txt", "x(Conflicted).txt"} << "x(Conflicted 1).txt";
    QTest::newRow("folder") << true << QStringList{"x.txt"} << "x(Conflicted).txt";
}

void TestTransforms::repairThatLeavesItsFolderIsNotMade_data()
{
    QTest::addColumn<QString>("relative"); // the entry below the root, made on disk
    QTest::addColumn<bool>("folder");
    // Without its blanks the name is empty, and the target would be the folder "d" itself.
    QTest::newRow("file of blanks only") << "d/   " << false;
    QTest::newRow("folder of blanks only") << "d/ " << true;
    // ".. " loses its blank and becomes "..", which names the folder above instead of an entry in
    // "d".
    QTest::newRow("file to be \"..\"") << "d/.. " << false;
    QTest::newRow("folder to be \"..\"") << "d/..  " << true;
    QTest::newRow("folder to be \".\"") << "d/. " << true;
    QTest::newRow("file to be a share marker") << "d/.yelvocloud " << false;
    QTest::newRow("folder to be the sync-state file") << ".yelvocloudsyncstate " << true;
    // By a ".." above the root and back in by the root's name: the renames
    // would be made from outside the sync folder.
    QTest::newRow("file reached from above the root")
        << "../" + QFileInfo(root()).fileName() + "/d/b " << false;
}

// A repair that would leave an empty, "." or ".." name, or one of the
// engine's own, renames nothing, here or (refused by the transformer) on the
// service: the entry stays as it is, and the repair waits, shown.
void TestTransforms::repairThatLeavesItsFolderIsNotMade()
{
    QFETCH(QString, relative);
    QFETCH(bool, folder);
    set_root_prefix(root());
    const QString path = root() + "/" + relative;
    // The file inside lets the test prove later that the folder still has its old name together
    // with its content.
    if (folder) {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(makeFile(path + "/in.txt", "inside"));
    } else {
        QVERIFY(makeFile(path, "blanks"));
    }
    // Taken before the first attempt and compared after each one, so an entry that was added, lost
    // or renamed would show. Hidden is needed for the rows whose names begin with a dot.
    const QStringList before = QDir(QFileInfo(path).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const transform_ptr t = detect(path);
    QCOMPARE(t->action(), int(RemoveWhiteSpace));
    // Detection still reports the broken rule, so the action alone does not say that a repair may
    // be made; isSound() does.
    QVERIFY(!t->isSound());
    const transform_error_ptr result = apply(t);
    QCOMPARE(result->code, int(transform_error::RenameFailed));
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    QCOMPARE(testsupport::readFile(folder ? path + "/in.txt" : path), QByteArray(folder ? "inside" : "blanks"));
    // Again, as the retries of the index do: still nothing.
    QCOMPARE(apply(t)->code, int(transform_error::RenameFailed));
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    // Its place in the index is its source alone: the folder it is in, and
    // what else is there, are not taken for it.
    QCOMPARE(index::stateOf(path, t), int(index::SourceEquals));
    QCOMPARE(index::stateOf(QFileInfo(path).path(), t), int(index::SourceBelowPath));
    // With "d/   " the target comes down to the folder "d". If that counted as a target,
    // "d/other.txt" would be taken for something below the repair.
    QCOMPARE(index::stateOf(QFileInfo(path).path() + "/other.txt", t), int(index::Unknown));
    // A sound repair beside it.
    QVERIFY(detect(root() + "/d/ok ")->isSound());
}

void TestTransforms::applyToATakenTargetTakesTheNextConflictName()
{
    QFETCH(bool, folder);
    QFETCH(QStringList, taken);
    QFETCH(QString, expected);
    set_root_prefix(root());
    // Ends in a blank, so the repaired name is "x.txt".
    const QString bad = root() + "/d/x.txt ";
    if (folder)
        QVERIFY(makeFile(bad + "/inner", "bad"));
    else
        QVERIFY(makeFile(bad, "bad"));
    // Detected before the other names are made, so the transform knows nothing of the clash;
    // apply() has to notice it on disk.
    const transform_ptr t = detect(bad);
    QCOMPARE(t->isFolder(), folder);
    // The user made the repaired name meanwhile: it is never replaced.
    for (const QString &name : taken)
        QVERIFY(makeFile(root() + "/d/" + name, "mine"));
    const transform_error_ptr result = apply(t);
    QCOMPARE(result->code, 0);
    QCOMPARE(result->path, root() + "/d/" + expected);
    // The transform keeps the target it was detected with. The name really given is in the result,
    // and callers that need the new path must take it from there.
    QCOMPARE(t->target(), root() + "/d/x.txt");
    for (const QString &name : taken)
        QCOMPARE(testsupport::readFile(root() + "/d/" + name), QByteArray("mine"));
    // For a folder, the file inside proves that the whole folder was moved under the conflict
    // name.
    QCOMPARE(testsupport::readFile(root() + "/d/" + expected + (folder ? "/inner" : "")), QByteArray("bad"));
    QVERIFY(!QFileInfo::exists(bad));
}

void TestTransforms::applyOfRenamesAlreadyDoneTouchesNothing()
{
    set_root_prefix(root());
    QVERIFY(makeFile(root() + "/done ", "x"));
    const transform_ptr t = detect(root() + "/done ");
    // Stands in for someone else making the same rename between detection and repair.
    QVERIFY(QFile::rename(root() + "/done ", root() + "/done"));
    const QDateTime before = QFileInfo(root() + "/done").lastModified();
    const transform_error_ptr result = apply(t);
    QCOMPARE(result->code, 0);
    QCOMPARE(result->path, root() + "/done");
    // The target exists, yet no conflict name is made, because the source is gone: the two
    // together mean the work is done. If both were missing, the repair would fail, as in
    // failedRenameKeepsTheFixForTheNextApply().
    QCOMPARE(QDir(root()).entryList(QDir::Files), QStringList{"done"});
    QCOMPARE(QFileInfo(root() + "/done").lastModified(), before);
}

void TestTransforms::applyGoesOnInAFolderRepairedMeanwhile_data()
{
    // The file's path when its repair was detected, the folder's repaired
    // name and where the file ends.
    QTest::addColumn<QString>("detected");
    QTest::addColumn<QString>("folderRepaired");
    QTest::addColumn<QString>("repaired");
    QTest::addColumn<int>("fixes");
    // Two fixes at detection: "in:side" inside "x:y", then "x:y" itself. With the folder already
    // called "x_y", the first must be made under the new name and the second is found done.
    QTest::newRow("same repair") << "x:y/in:side" << "x_y" << "x_y/in_side" << 2;
    // The single fix is the folder's own and has been made already, so the file just has to be
    // found at its new path.
    QTest::newRow("only the folder's name") << "odd /in.txt" << "odd" << "odd/in.txt" << 1;
    // The folder's repair is one of another kind, not among the file's fixes.
    QTest::newRow("a blank at the end") << "x:y/end.txt " << "x_y" << "x_y/end.txt" << 1;
    // The bytes cc 81 are U+0301 in UTF-8, and c3 a9 are the composed letter. The file lies two
    // levels down, so the renamed folder is not its direct parent.
    QTest::newRow("not in form C") << QString::fromUtf8("x:y/deeper/Cafe\xcc\x81.txt") << "x_y"
                                   << QString::fromUtf8("x_y/deeper/Caf\xc3\xa9.txt") << 1;
}

void TestTransforms::applyGoesOnInAFolderRepairedMeanwhile()
{
    QFETCH(QString, detected);
    QFETCH(QString, folderRepaired);
    QFETCH(QString, repaired);
    QFETCH(int, fixes);
    // A bad name in a folder with a bad name, detected while the folder
    // still had it; the folder's own repair came first.
    set_root_prefix(root());
    QVERIFY(makeFile(root() + "/" + detected, "inner"));
    const transform_ptr t = detect(root() + "/" + detected);
    QCOMPARE(t->fixes().size(), size_t(fixes));
    // The first part of the path, "x:y" or "odd ", is the folder that gets repaired ahead of the
    // file.
    const QString folder = detected.section(QLatin1Char('/'), 0, 0);
    QVERIFY(QFile::rename(root() + "/" + folder, root() + "/" + folderRepaired));
    const transform_error_ptr result = apply(t);
    QCOMPARE(result->code, 0);
    QCOMPARE(result->path, root() + "/" + repaired);
    QVERIFY(t->fixes().empty());
    QCOMPARE(testsupport::readFile(root() + "/" + repaired), QByteArray("inner"));
    // The root holds the repaired folder and nothing else: the old folder name was not created
    // again to make room for the file.
    QCOMPARE(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{folderRepaired});
    QCOMPARE(QDir(QFileInfo(root() + "/" + repaired).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(repaired).fileName()});
}

void TestTransforms::failedRenameKeepsTheFixForTheNextApply_data()
{
    QTest::addColumn<bool>("sourceGone");
    QTest::newRow("rename refused") << false;
    QTest::newRow("source removed by the user meanwhile") << true;
}

void TestTransforms::failedRenameKeepsTheFixForTheNextApply()
{
    QFETCH(bool, sourceGone);
    set_root_prefix(root());
    QVERIFY(makeFile(root() + "/a /b ", "x"));
    const transform_ptr t = detect(root() + "/a /b ");
    QCOMPARE(t->fixes().size(), size_t(2));
    // Installed in both rows, but it gets a rule only where the rename is to be refused.
    auto faulty = std::make_shared<yfs::FaultyFileSystem>();
    FileSystem::ScopedBackend backend(faulty);
    if (sourceGone) {
        QVERIFY(QFile::remove(root() + "/a /b "));
    } else {
        yfs::FaultyFileSystem::Rule rule;
        rule.op = yfs::FaultyFileSystem::OpRename;
        // Matches the rename of the inner name, which comes first; the rename of "/a " does not
        // contain this text.
        rule.pathContains = "/a /b ";
        rule.err = EACCES;
        // Refuses once, so the second apply() below gets through without the rule being removed.
        rule.times = 1;
        faulty->addRule(rule);
    }
    const transform_error_ptr failed = apply(t);
    QCOMPARE(failed->code, 1);
    QCOMPARE(failed->failed->from, root() + "/a /b ");
    // Both fixes are still listed, the one that failed and the one not reached. Work stops at the
    // first failure, since the outer folder must not be renamed before what lies in it.
    QCOMPARE(t->fixes().size(), size_t(2));
    if (sourceGone) {
        // Nothing was made in its place.
        QCOMPARE(QDir(root() + "/a ").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        return;
    }
    // The same transform is used again without a new detection; that works because the failed
    // attempt left its fixes as they were.
    const transform_error_ptr again = apply(t);
    QCOMPARE(again->code, 0);
    QVERIFY(t->fixes().empty());
    QVERIFY(QFileInfo::exists(root() + "/a/b"));
}

void TestTransforms::renamesStayInsideTheRoot()
{
    // The sync root's own names are never renamed, even where they break a rule.
    QVERIFY(makeFile(root() + "/my /a ", "x"));
    // The root's own name ends in a blank. It would be repaired anywhere else, but here the one
    // fix concerns "a " and the root's blank stays in both of its paths.
    set_root_prefix(root() + "/my ");
    const transform_ptr inside = detect(root() + "/my /a ");
    QCOMPARE(fixTexts(inside), QStringList{root() + "/my /a  >> " + root() + "/my /a"});
    QCOMPARE(apply(inside)->code, 0);
    QVERIFY(QFileInfo::exists(root() + "/my /a"));

    // A path outside the root is not renamed at all.
    QVERIFY(makeFile(root() + "/other/b ", "y"));
    const transform_ptr outside = detect(root() + "/other/b ");
    // Detection is not limited to the root and still names the broken rule; the refusal comes from
    // apply().
    QCOMPARE(outside->action(), int(RemoveWhiteSpace));
    QCOMPARE(apply(outside)->code, 1);
    QVERIFY(QFileInfo::exists(root() + "/other/b "));
    QVERIFY(!QFileInfo::exists(root() + "/other/b"));
}

void TestTransforms::moveReplacesOnlyTheLeadingPath()
{
    const transform_ptr t = detect("/s/a/x/s/a/y /z");
    t->rebase("/s/a", "/t");
    QCOMPARE(t->source(), QStringLiteral("/t/x/s/a/y /z"));
    QCOMPARE(t->target(), QStringLiteral("/t/x/s/a/y/z"));
    // The fix follows the move as well, and the second "/s/a" inside it is kept.
    QCOMPARE(fixTexts(t), QStringList{"/t/x/s/a/y  >> /t/x/s/a/y"});
    // A longer name that merely begins with the old text is no match.
    t->rebase("/t/x/s/a/y", "/u");
    // The path goes on with a blank after "/t/x/s/a/y", not with a slash, so nothing is replaced.
    QCOMPARE(t->source(), QStringLiteral("/t/x/s/a/y /z"));
}

void TestTransforms::remoteTransformsMapIntoTheSyncFolder_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("source"); // below the local root; empty: refused
    QTest::addColumn<QString>("target");
    QTest::newRow("below the remote root") << "/alice/Yelvo/Sync/a /b" << "/a /b" << "/a/b";
    // The refused rows break a rule too, by a blank at the end or by the backslash. Otherwise
    // detect() would return NoAction and the mapping would not be tested.
    QTest::newRow("outside the remote root") << "/alice/Yelvo/Other/x " << "" << "";
    QTest::newRow("a root that is only a text prefix") << "/alice/Yelvo/Sync2/x " << "" << "";
    // Begins with the remote root as text, but the two ".." lead up to "/alice/x ", outside it.
    QTest::newRow("dot-dot") << "/alice/Yelvo/Sync/../../x " << "" << "";
    QTest::newRow("backslash") << "/alice/Yelvo/Sync/a\\b" << "" << "";
}

void TestTransforms::remoteTransformsMapIntoTheSyncFolder()
{
    QFETCH(QString, remote);
    QFETCH(QString, source);
    QFETCH(QString, target);
    const YSync::syncdata sync("/alice/Yelvo/Sync", root() + "/Sync", "alice", root(), root() + "/db");
    // The prefix is the local folder. The remote path does not lie below it, so its names are
    // examined from the start.
    set_root_prefix(sync.local);
    const transform_ptr remoteTransform = detect(remote);
    QVERIFY(remoteTransform->action() != NoAction);
    transform_ptr local;
    const Error err = map_remote(sync, remoteTransform, &local);
    if (source.isEmpty()) {
        QCOMPARE(err.code(), int(Error::InvalidRequest));
        // A refused mapping leaves the output pointer null, so callers must check the error before
        // they use it.
        QVERIFY(!local);
        return;
    }
    QCOMPARE(err.code(), 0);
    // The remote root is exchanged for the local one and the rest is kept: "/alice/Yelvo/Sync/a
    // /b" becomes "/a /b" below sync.local.
    QCOMPARE(local->source(), sync.local + source);
    QCOMPARE(local->target(), sync.local + target);
    QCOMPARE(local->action(), remoteTransform->action());
    // Both ends of each rename have to lie in the sync folder, because these are the paths that
    // apply() would use on disk.
    for (const fix_ptr &f : local->fixes())
        QVERIFY(FileSystem::IsSubPath(sync.local, f->from) && FileSystem::IsSubPath(sync.local, f->to));
}

QTEST_GUILESS_MAIN(TestTransforms)
#include "tst_transforms.moc"
