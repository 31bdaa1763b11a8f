#pragma once

// What the screenshot programs share: letting the windows draw, and saving
// a window or a part of the screen as a PNG file in the output folder.

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdio>

namespace screens {

inline void settle(int rounds = 20)
{
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(10);
    }
}

inline bool savePixmap(const QPixmap &shot, const QString &folder, const char *name)
{
    const QString path = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    const bool ok = !shot.isNull() && shot.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(path), shot.width(), shot.height());
    return ok;
}

// The window's own contents.
inline bool save(QWidget *window, const QString &folder, const char *name)
{
    settle();
    return savePixmap(window->screen()->grabWindow(window->winId()), folder, name);
}

// A part of the screen, for a window with its frame or several windows.
inline bool saveRect(const QRect &rect, const QString &folder, const char *name)
{
    settle();
    return savePixmap(QGuiApplication::primaryScreen()->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()),
                      folder, name);
}

} // namespace screens
