#pragma once

// The account of the browser tests with a folder of pictures: a.jpg with
// three revisions, b.png, broken.jpg (no picture), c.jpg and notes.txt with
// two revisions, in "Office PC/Pictures". md5s holds each file's current
// MD5 by name, and each revision's as "name#n".

#include "browserfixture.h"

namespace browsertest {

inline bool seedPictures(SeededAccount &account)
{
    bool ok = true;
    account.emulator().withStore([&](yemu::Store &store) {
        yemu::Node node;
        ok &= store.createMountpoint("alice", "Office PC", "Pictures", &node);
        QHash<QString, int> revisions;
        const auto put = [&](const QString &name, const QByteArray &content) {
            QString md5;
            QString why;
            ok &= store.putBlob(content, &md5);
            ok &= store.addRevision("alice", QStringList{"alice", "Office PC", "Pictures", name}, md5, content.size(),
                                    kModified - 3600, kModified - 86400 * (3 - revisions.value(name)), &node, &why,
                                    "Office PC");
            account.md5s.insert(name, md5);
            account.md5s.insert(name + QStringLiteral("#%1").arg(++revisions[name]), md5);
        };
        put("a.jpg", imageBytes(Qt::darkGreen, "JPG", 400));
        put("a.jpg", imageBytes(Qt::darkCyan, "JPG", 400));
        put("a.jpg", imageBytes(Qt::darkMagenta, "JPG", 400));
        put("b.png", imageBytes(Qt::blue, "PNG", 300));
        put("broken.jpg", "no picture in here");
        put("c.jpg", imageBytes(Qt::red, "JPG", 320));
        put("notes.txt", "one\n");
        put("notes.txt", "two\n");
    });
    return ok;
}

} // namespace browsertest
