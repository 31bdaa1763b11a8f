// The setup window's default folders while one of them holds 100 000 small
// files (1 000 folders of 100), page cache warm:
//
//   bench_setupfolders [files-per-folder]
//
// The user's documents folder is pointed at the tree; the window is built as
// the helper builds it, and the event loop runs a 1 ms timer until every row
// has its size. Prints the time until the big folder's row is counted and the
// longest gap between two turns of the event loop meanwhile (the target is no
// gap over 50 ms). The first turn, which paints the new window, is printed
// apart, and so is the longest gap of a second of idling afterwards (what the
// machine's load alone costs). Three windows in a row, after a first one over
// an empty documents folder.

#include "defaultfolderwidget.h"
#include "setupdialog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

void make_tree(const QString &root, int perFolder)
{
    QDir dir(root);
    int n = 0;
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b)
            for (int c = 0; c < 10; ++c) {
                const QString folder = QStringLiteral("%1/%2/%3/%4").arg(root).arg(a).arg(b).arg(c);
                dir.mkpath(folder);
                for (int f = 0; f < perFolder; ++f) {
                    QFile file(QStringLiteral("%1/file%2.txt").arg(folder).arg(f));
                    if (file.open(QIODevice::WriteOnly))
                        file.write(QByteArray(64 + (n++ % 512), 'x'));
                }
            }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    const int perFolder = argc > 1 ? QByteArray(argv[1]).toInt() : 100;

    QDir(home.path()).mkpath("config");
    QDir(home.path()).mkpath("Pictures");
    QDir(home.path()).mkpath("Desktop");
    QDir(home.path()).mkpath("Empty");
    const auto point_documents_at = [&](const char *folder) {
        QFile dirs(home.path() + "/config/user-dirs.dirs");
        dirs.open(QIODevice::WriteOnly | QIODevice::Truncate);
        dirs.write(QByteArray("XDG_DOCUMENTS_DIR=\"$HOME/") + folder
                   + "\"\nXDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    };

    QElapsedTimer made;
    made.start();
    make_tree(home.path() + "/Documents", perFolder);
    std::printf("made %d files in %.1f s\n", perFolder * 1000, made.elapsed() / 1000.0);

    // Round 0 is the first window of the process over an empty documents
    // folder: what the window's first showing costs without a big count.
    for (int round = 0; round < 4; ++round) {
        point_documents_at(round == 0 ? "Empty" : "Documents");
        auto settings = std::make_shared<app_settings>();
        settings->whitelabel_shortname = QStringLiteral("Yelvocloud");
        settings->settings_initialsetup = true;
        SetupDialog window(settings);
        window.show();
        window.goto_page(SetupDialog::BackupPage);

        defaultfolderwidget *big = nullptr;
        for (defaultfolderwidget *row : window.folder_rows())
            if (row->name() == QLatin1String("My Documents"))
                big = row;
        if (!big) {
            std::fprintf(stderr, "no row for the documents folder\n");
            return 1;
        }

        QElapsedTimer counting;
        counting.start();
        QElapsedTimer gap;
        gap.start();
        qint64 longest = 0;
        qint64 countMs = -1;
        QTimer tick;
        tick.setInterval(1);
        // After the counts the loop runs on idle for a second: its longest gap
        // then is what the machine's load alone costs.
        qint64 idleLongest = 0;
        qint64 firstTurn = -1;
        QElapsedTimer idle;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 g = gap.restart();
            if (idle.isValid()) {
                idleLongest = qMax(idleLongest, g);
                if (idle.elapsed() >= 1000)
                    app.quit();
                return;
            }
            // The first turn paints the new window; it is reported apart.
            if (firstTurn < 0)
                firstTurn = g;
            else
                longest = qMax(longest, g);
            if (countMs < 0 && big->counted())
                countMs = counting.elapsed();
            bool all = true;
            for (defaultfolderwidget *row : window.folder_rows())
                all = all && row->counted();
            if (all)
                idle.start();
        });
        tick.start();
        QTimer::singleShot(120000, &app, &QApplication::quit);
        app.exec();
        std::printf("%s %d: %lld files, %lld bytes counted in %lld ms; longest event-loop gap %lld ms "
                    "(first turn, painting the window: %lld ms; idle afterwards: %lld ms)\n",
                    round == 0 ? "baseline" : "round", round, big->result().files, big->result().bytes, countMs,
                    longest, firstTurn, idleLongest);
    }
    return 0;
}
