/*
 * Starts an in-process emulator, fills it with a small account for "alice" and reads it back
 * through the same stub and listing parser that the browser uses. startSeeded() comes first, since
 * it creates the devices and mountpoints that seedAreas() adds to. Requests then go through raw(),
 * which turns the stub's callback into a blocking call, and list() parses its answer. The free
 * functions make test images and look up model rows by name.
 */
#pragma once

// A seeded account on the emulator in process, and the production listing
// road of the browser: the file-service stub's get_and_process and the
// listing reader.

#include "../../lib/yftp/emulatorclient.h"

#include "imageloader.h"
#include "treemodel.h"
#include "ywlisting.h"
#include "ywsettings.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace browsertest {

// A small image of a colour in a format ("JPG", "PNG").
inline QByteArray imageBytes(const QColor &colour, const char *format, int edge = 40)
{
    // The height is three quarters of the edge, so the default 40 gives 40 by 30 pixels with a
    // white 20 by 20 square at the top left.
    QImage image(edge, edge * 3 / 4, QImage::Format_RGB32);
    image.fill(colour);
    // The temporary painter is destroyed at the end of this statement, so painting has ended
    // before the image is saved.
    QPainter(&image).fillRect(0, 0, edge / 2, edge / 2, Qt::white);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, format);
    return bytes;
}

// 2021-03-04 05:06:07 UTC.
constexpr qint64 kModified = 1614834367;

struct SeededAccount : EmulatorClient
{
    // A later revision replaces the entry, so notes.txt maps to the MD5 of its second content.
    // Files added through addFile() appear only where seedAreas() inserts them.
    QHash<QString, QString> md5s; // by the file's path below the user

    bool startSeeded(bool tls = true)
    {
        if (!start(tls))
            return false;
        YWSettings::instance()->setUname(QStringLiteral("alice"));
        Yftp::stub::initialize();
        bool ok = true;
        // ok and md5s are changed by reference inside the callback, and ok is returned right
        // after, so this relies on the callback having run when withStore() returns. A failed step
        // does not stop the later ones; it only turns the result false.
        emulator().withStore([&](yemu::Store &store) {
            yemu::Node node;
            ok &= store.createDevice("alice", "Office PC", "WORKSTATION", "cid-1", "Office PC", &node);
            ok &= store.createDevice("alice", "Phone", "ANDROID", "cid-2", "Phone", &node);
            ok &= store.createMountpoint("alice", "Office PC", "Documents", &node);
            ok &= store.createMountpoint("alice", "Office PC", "Music", &node);
            ok &= store.createMountpoint("alice", "Phone", "Camera", &node);
            // Every call adds a revision, so calling it twice with one path gives that file two.
            // The path is relative to the user: "Phone/Camera/beach.jpg" becomes the parts alice,
            // Phone, Camera, beach.jpg.
            const auto put = [&](const QString &path, const QByteArray &content) {
                QString md5;
                QString why;
                ok &= store.putBlob(content, &md5);
                ok &= store.addRevision("alice", QStringList{"alice"} + path.split('/'), md5, content.size(),
                                        kModified - 3600, kModified, &node, &why, "Office PC");
                md5s.insert(path, md5);
            };
            put("Office PC/Documents/notes.txt", "first notes\n");
            put("Office PC/Documents/notes.txt", "second notes, longer\n");
            put("Office PC/Documents/photo.jpg", imageBytes(Qt::red, "JPG"));
            put("Office PC/Documents/diagram.png", imageBytes(Qt::blue, "PNG"));
            put("Office PC/Documents/broken.jpg", "this is no image at all");
            // The space, ampersand and angle brackets make the name pass through URL and XML
            // escaping on its way to the browser.
            put("Office PC/Documents/Reports/q1 & q2 <draft>.txt", "report\n");
            put("Office PC/Documents/Reports/summary.pdf", "%PDF-1.4 tiny\n");
            put("Office PC/Documents/Reports/gone.txt", "deleted later\n");
            put("Office PC/Documents/Reports/partial.bin", "incomplete upload\n");
            put("Office PC/Documents/Reports/rewritten.txt", "one\n");
            put("Office PC/Documents/Reports/rewritten.txt", "two, unfinished\n");
            put("Office PC/Documents/Old/old.txt", "old\n");
            put("Phone/Camera/beach.jpg", imageBytes(Qt::yellow, "JPG"));
            // Deletions and states are set after the uploads because they refer to nodes and
            // revisions that must exist already.
            ok &= store.setDeleted("/alice/Office PC/Documents/Reports/gone.txt", true, "Office PC");
            ok &= store.setDeleted("/alice/Office PC/Documents/Old", true, "Office PC");
            ok &= store.setRevisionState("/alice/Office PC/Documents/Reports/partial.bin", 1, "INCOMPLETE");
            // Revisions count from 1, so this marks the second upload and leaves the first as it
            // was, while partial.bin has no other revision to fall back on.
            ok &= store.setRevisionState("/alice/Office PC/Documents/Reports/rewritten.txt", 2, "INCOMPLETE");
        });
        return ok;
    }

    // What the Trash, Photos and Archive roots hold: a deleted folder of two
    // images, one of them never completed; a deleted image whose older
    // revision never completed; a scan in the archive.
    bool seedAreas()
    {
        // Different colours give each file its own content and so its own MD5.
        const QByteArray burst1 = imageBytes(Qt::green, "JPG"), burst2 = imageBytes(Qt::cyan, "JPG");
        const QByteArray edited1 = imageBytes(Qt::magenta, "JPG"), edited2 = imageBytes(Qt::darkRed, "JPG");
        const QByteArray scan = imageBytes(Qt::darkGreen, "PNG");
        // The two uploads of edited.jpg must keep this order, as revision 1 is marked incomplete
        // below. The chain stops at the first failed upload.
        bool ok = !addFile({"Phone", "Camera", "Burst", "b1.jpg"}, burst1).isEmpty()
                  && !addFile({"Phone", "Camera", "Burst", "b2.jpg"}, burst2).isEmpty()
                  && !addFile({"Phone", "Camera", "edited.jpg"}, edited1).isEmpty()
                  && !addFile({"Phone", "Camera", "edited.jpg"}, edited2).isEmpty();
        // addFile() does not fill md5s, so the hash is computed here from the same bytes.
        md5s.insert("Phone/Camera/Burst/b1.jpg", QCryptographicHash::hash(burst1, QCryptographicHash::Md5).toHex());
        emulator().withStore([&](yemu::Store &store) {
            ok &= store.setRevisionState("/alice/Phone/Camera/Burst/b2.jpg", 1, "INCOMPLETE");
            ok &= store.setRevisionState("/alice/Phone/Camera/edited.jpg", 1, "INCOMPLETE");
            ok &= store.setDeleted("/alice/Phone/Camera/Burst", true, "Phone");
            ok &= store.setDeleted("/alice/Phone/Camera/edited.jpg", true, "Phone");
            yemu::Node node;
            ok &= store.createMountpoint("alice", "Yelvo", "archive", &node);
        });
        return ok && !addFile({"Yelvo", "archive", "2019", "scan.png"}, scan).isEmpty();
    }

    // The answer to a plain request of a server path through the stub.
    QByteArray raw(const QString &path, const Yftp::QStringHash &params = {}, Error *failure = nullptr)
    {
        auto stub = Yftp::stub::create();
        bool done = false;
        QByteArray body;
        Error err;
        // The answer arrives through the event loop, which qWaitFor() below keeps running until
        // done is set.
        stub->get_and_process(
            path,
            [&](QByteArray answer, Error e) {
                body = answer;
                err = e;
                done = true;
            },
            params);
        // After 20 seconds without an answer the body stays empty and the caller gets a Timeout
        // error.
        if (!QTest::qWaitFor([&] { return done; }, 20000))
            err = Error(Error::Timeout, QStringLiteral("no answer"));
        if (failure)
            *failure = err;
        dump(path + QStringLiteral("?") + QStringList(params.keys()).join(QLatin1Char('-')), body);
        return body;
    }

    // The listing of a server path, read as the browser reads it.
    YWListing list(const QString &path, Error *failure = nullptr)
    {
        // A failed request still yields a listing, parsed from whatever body came back, so a
        // caller that must tell failure from an empty folder has to pass failure.
        QXmlStreamReader xml(raw(path, {}, failure));
        return parseMountpointListing(xml);
    }

    // With BROWSER_ANSWERS_DIR set, every answer read is kept there (the
    // seeds of fuzz/corpus/browser_answers come from it).
    static void dump(const QString &what, const QByteArray &body)
    {
        const QString folder = qEnvironmentVariable("BROWSER_ANSWERS_DIR");
        if (folder.isEmpty() || body.isEmpty())
            return;
        QString name = what;
        // Each run of other characters becomes one dash: "/alice/Office PC?" turns into
        // "-alice-Office-PC-", and the file is called "emulator-alice-Office-PC-". Opening it for
        // writing replaces an earlier answer of that name.
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
        QFile out(folder + QStringLiteral("/emulator") + name);
        // One extra byte precedes the body, so the stored file is not the bare answer.
        if (out.open(QIODevice::WriteOnly))
            out.write(QByteArray(1, char(200)) + body);
    }

    int requestsFor(const QString &pathPart, const QString &queryPart = QString())
    {
        int n = 0;
        for (const yemu::LoggedRequest &r : emulator().requests()) {
            // Both are substring tests: "/alice/Phone" also counts requests below that folder, and
            // the default empty query part matches every query.
            if (r.path.contains(pathPart) && r.query.contains(queryPart))
                ++n;
        }
        return n;
    }
};

// The row of a child by its name, -1 when missing.
inline int rowOf(const QAbstractItemModel &model, const QModelIndex &parent, const QString &name)
{
    // Compares the display text of column 0 and returns the first match. Only rows the model
    // already holds are seen; nothing is fetched here.
    for (int row = 0; row < model.rowCount(parent); ++row) {
        if (model.index(row, 0, parent).data().toString() == name)
            return row;
    }
    return -1;
}

inline QStringList childNames(const QAbstractItemModel &model, const QModelIndex &parent)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(parent); ++row)
        names << model.index(row, 0, parent).data().toString();
    return names;
}

} // namespace browsertest
