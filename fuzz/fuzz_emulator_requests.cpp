// The emulator's readers of what a request carries: the path of the target,
// a path given in a query item or form, and the device name header. Whatever
// the bytes, every name it keeps is a safe one, a joined path reads back to
// the same names, and a share seen by another account stays in that account.

#include "quiet.h"
#include "paths.h"
#include "service.h"
#include "store.h"

#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

#define check(condition) checkThat(condition, #condition)

void checkThat(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void checkNames(const QStringList &names)
{
    for (const QString &name : names)
        check(yemu::isSafeName(name));
    QStringList again;
    check(yemu::splitPlainPath(yemu::joinPath(names), &again) || names.isEmpty());
    check(again == names);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    // Lines: the encoded target path, a plain path, the Base64 device name, the plain device name.
    const QList<QByteArray> parts = bytes.split('\n');
    const QByteArray encoded = parts.value(0);
    const QString plain = QString::fromUtf8(parts.value(1));

    QStringList names;
    if (yemu::splitEncodedPath(encoded, &names))
        checkNames(names);
    QStringList plainNames;
    if (yemu::splitPlainPath(plain, &plainNames)) {
        checkNames(plainNames);
        // The member's place of a share is in the member's own tree.
        yemu::Share share;
        share.path = plain;
        const QString place = share.pathFor(QStringLiteral("member"));
        QStringList placeNames;
        if (!plainNames.isEmpty()) {
            check(yemu::splitPlainPath(place, &placeNames));
            check(placeNames.first() == QLatin1String("member"));
            check(placeNames.mid(1) == plainNames.mid(1));
        }
    }

    const QString device = yemu::requestDevice(parts.value(2), parts.value(3));
    check(device.isEmpty() || yemu::isSafeName(device));
    return 0;
}
