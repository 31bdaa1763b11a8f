// The default backup folders: the user's XDG folders, their rows with the
// background count, and the list that holds the rows.

#include "defaultfolderwidget.h"
#include "knownfolders.h"
#include "resizeablelistwidget.h"
#include "utils.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QListWidgetItem>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

namespace {

void write_file(const QString &path, int bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
}

// Points the user's XDG folders at folders below HOME (a name mapped to an
// empty text is left out of the file).
void write_user_dirs(const QMap<QString, QString> &dirs)
{
    QString text;
    for (auto it = dirs.begin(); it != dirs.end(); ++it)
        if (!it.value().isEmpty())
            text += QStringLiteral("XDG_%1_DIR=\"$HOME/%2\"\n").arg(it.key(), it.value());
    QFile f(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/user-dirs.dirs");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

QString checkbox_text(defaultfolderwidget &row)
{
    return row.findChild<QCheckBox *>("checkbox")->text();
}

} // namespace

class tst_defaultfolders : public QObject
{
    Q_OBJECT

private slots:
    void count_walks_the_tree_without_hidden_entries_and_links()
    {
        QTemporaryDir dir;
        write_file(dir.filePath("a.txt"), 10);
        write_file(dir.filePath("b.txt"), 20);
        QDir(dir.path()).mkpath("sub/deeper");
        write_file(dir.filePath("sub/c.txt"), 300);
        write_file(dir.filePath("sub/deeper/d.txt"), 4000);
        write_file(dir.filePath(".hidden"), 50000);
        QDir(dir.path()).mkpath(".cache");
        write_file(dir.filePath(".cache/e.txt"), 60000);
        QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("link-to-sub")));
        QVERIFY(QFile::link(dir.filePath("a.txt"), dir.filePath("link-to-a")));

        const auto result = defaultfolderwidget::count_folder(dir.path());
        QCOMPARE(result.files, qint64(4));
        QCOMPARE(result.bytes, qint64(4330));
        QCOMPARE(result.error, Error());

        QTemporaryDir empty;
        const auto none = defaultfolderwidget::count_folder(empty.path());
        QCOMPARE(none.files, qint64(0));
        QCOMPARE(none.bytes, qint64(0));
        // An empty path is no folder (it is not the current folder).
        QCOMPARE(defaultfolderwidget::count_folder(QString()).files, qint64(0));
    }

    void row_shows_the_size_once_counted_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("files") << 3000;
        QTest::newRow("empty folder") << 0;
    }

    void row_shows_the_size_once_counted()
    {
        QFETCH(int, bytes);
        QTemporaryDir dir;
        if (bytes > 0)
            write_file(dir.filePath("f"), bytes);
        defaultfolderwidget row("Yelvocloud", "Desktop", dir.path());
        QVERIFY(row.isChecked());
        QCOMPARE(row.name(), QStringLiteral("Desktop"));
        QCOMPARE(row.path(), dir.path());
        // The count reports through the event loop, so the first text is
        // always the counting one.
        QCOMPARE(checkbox_text(row), QStringLiteral("Desktop - calculating size"));
        QTRY_VERIFY(row.counted());
        QCOMPARE(checkbox_text(row), QStringLiteral("Desktop - %1").arg(format_size(bytes)));
        QCOMPARE(row.result().bytes, qint64(bytes));
    }

    void row_gone_before_its_count_drops_the_result()
    {
        QTemporaryDir dir;
        for (int i = 0; i < 200; ++i)
            write_file(dir.filePath(QString::number(i)), 10);
        auto *row = new defaultfolderwidget("Yelvocloud", "My Documents", dir.path());
        delete row;
        // The count runs to its end on the pool; nothing reaches the deleted row.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }

    void list_asks_for_the_room_of_its_rows()
    {
        ResizeableListWidget list;
        QListWidget plain;
        QCOMPARE(list.sizeHint(), plain.sizeHint());
        for (int i = 0; i < 3; ++i) {
            auto *item = new QListWidgetItem(&list);
            item->setSizeHint(QSize(200 + i, 32));
        }
        const int frame = 2 * list.frameWidth();
        QCOMPARE(list.sizeHint().height(), 3 * list.sizeHintForRow(0) + frame);
        QCOMPARE(list.sizeHint().width(), list.sizeHintForColumn(0) + frame);
        QVERIFY(list.sizeHint().height() >= 96);
        // With spacing, each row gets it above, and the last one below too.
        list.setSpacing(10);
        QCOMPARE(list.sizeHint().height(), 3 * (list.sizeHintForRow(0) + 10) + 10 + frame);
    }

    void known_folders_are_the_users_xdg_folders()
    {
        QDir home = QDir::home();
        QVERIFY(home.mkpath("Docs") && home.mkpath("Pics") && home.mkpath("Desk"));
        write_user_dirs({{"DOCUMENTS", "Docs"}, {"PICTURES", "Pics"}, {"DESKTOP", "Desk"}});
        QHash<QString, QString> folders = known_folders();
        QCOMPARE(folders.size(), 3);
        QCOMPARE(folders.value("My Documents"), home.filePath("Docs"));
        QCOMPARE(folders.value("My Pictures"), home.filePath("Pics"));
        QCOMPARE(folders.value("Desktop"), home.filePath("Desk"));

        // A folder that is named but missing still has its entry, without a path.
        write_user_dirs({{"DOCUMENTS", "Docs"}, {"PICTURES", "Gone"}, {"DESKTOP", "Desk"}});
        folders = known_folders();
        QCOMPARE(folders.size(), 3);
        QVERIFY(folders.contains("My Pictures"));
        QCOMPARE(folders.value("My Pictures"), QString());
        QCOMPARE(folders.value("Desktop"), home.filePath("Desk"));
    }
};

QTEST_MAIN(tst_defaultfolders)
#include "tst_defaultfolders.moc"
