// Names from the service (and the local disk) through the repair rules: a
// repair of a name never touches the sync root's own names, each rename stays
// in its folder (by where the renamed path leads, not by its text), a repair
// that cannot stay there is refused as a whole, repeated repairs end in a
// name no rule catches, and a repair mapped into the sync folder stays in it.

#include "pathresolution.h"
#include "quiet.h"
#include "remotemapping.h"
#include "transform.h"

#include <cstdint>

namespace {

QString parentOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

void check(const QString &path, const QString &root)
{
    transforms::set_root_prefix(root);
    transforms::transform_ptr t = transforms::detect(path);
    if (t->action() == transforms::NoAction)
        return;
    // A sound repair's renames each lead to an entry of the folder the
    // renamed entry is in, and its target to where the source's folder is,
    // inside the root when the source is; one whose renames do not is
    // refused, and applying it renames nothing.
    bool stays = fuzzpaths::resolved(t->target()).size() == fuzzpaths::resolved(t->source()).size();
    for (const transforms::fix_ptr &f : t->fixes()) {
        if (parentOf(f->from) != parentOf(f->to) || f->from == f->to)
            __builtin_trap();
        if (!root.isEmpty() && path.startsWith(root + QLatin1Char('/')) && f->from.size() <= root.size())
            __builtin_trap();
        if (!fuzzpaths::namesAnEntryIn(parentOf(f->from), f->to))
            stays = false;
    }
    if (t->isSound() && !stays)
        __builtin_trap();
    if (t->isSound() && fuzzpaths::leadsInside(root, path) && !root.isEmpty() && !fuzzpaths::leadsInside(root, t->target()))
        __builtin_trap();
    if (!t->isSound()) {
        const size_t before = t->fixes().size();
        if (transforms::apply(t)->code == transforms::transform_error::Success || t->fixes().size() != before)
            __builtin_trap();
        return;
    }
    // Each rule's rewrite leaves nothing for itself or an earlier rule.
    QString current = path;
    for (int step = 0; step < 5 && t->action() != transforms::NoAction; ++step) {
        const int action = t->action();
        current = t->target();
        t = transforms::detect(current);
        if (t->action() != transforms::NoAction && t->action() <= action)
            __builtin_trap();
    }
    if (t->action() != transforms::NoAction)
        __builtin_trap();
}

void checkMapped(const QString &remote)
{
    static const YSync::syncdata sync(QStringLiteral("/alice/Yelvo/Sync"), QStringLiteral("/home/alice/Sync"),
                                      QStringLiteral("alice"), QString(), QString());
    transforms::set_root_prefix(sync.local);
    transforms::transform_ptr local;
    if (transforms::map_remote(sync, transforms::detect(remote), &local).isError()) {
        if (local)
            __builtin_trap();
        return;
    }
    const QString inside = sync.local + QLatin1Char('/');
    if (!local->source().startsWith(inside) || !local->target().startsWith(inside))
        __builtin_trap();
    if (!fuzzpaths::leadsInside(sync.local, local->source()) || !fuzzpaths::leadsInside(sync.local, local->target()))
        __builtin_trap();
    for (const transforms::fix_ptr &f : local->fixes()) {
        if (!f->from.startsWith(inside) || !f->to.startsWith(inside))
            __builtin_trap();
        if (local->isSound() && !fuzzpaths::namesAnEntryIn(parentOf(f->from), f->to))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16 * 1024)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    check(text, QString());
    check(QStringLiteral("/home/alice/Sync/") + text, QStringLiteral("/home/alice/Sync"));
    // The first line as the root, the rest as the path below it.
    const int newline = text.indexOf(QLatin1Char('\n'));
    if (newline > 0)
        check(text.left(newline) + QLatin1Char('/') + text.mid(newline + 1), text.left(newline));
    checkMapped(QStringLiteral("/alice/Yelvo/Sync/") + text);
    checkMapped(text);
    return 0;
}
