/*
 * Tells whether a path is excluded by comparing it with a stored set of patterns. add() has
 * parsePattern() cut a pattern at its slashes into components and keeps the result under the
 * pattern's text; a drive path also goes into a set for exact lookup. excludeState() asks that set
 * first, then patternState(), which tries the ignored file names and runs matchOne() over the
 * patterns until one decides.
 */
#include "yexcluder.h"
#include "yexcluder_p.h"

#include "constants.h"

#include <QDebug>
#include <QRegularExpression>

namespace {

// The ignored names that are plain texts (no leading or trailing "*").
const QStringList &plainIgnoredNames()
{
    static const QStringList names = [] {
        QStringList list;
        for (const QString &name : ignored_file_names) {
            if (!name.startsWith(QLatin1Char('*')) && !name.endsWith(QLatin1Char('*')))
                list.append(name);
        }
        return list;
    }();
    return names;
}

} // namespace

// Besides the kind, finds the literal, a piece that a path part must contain to match: "ab*cd"
// gives "ab", "*.tmp" gives ".tmp" and "*a*b*" gives "a", its first non-empty piece.
std::shared_ptr<YExcluderPrivate::PatternComponent> YExcluderPrivate::makeComponent(const QString &part)
{
    static const QRegularExpression onlyStars(QStringLiteral("^\\*+$"));
    auto c = std::make_shared<PatternComponent>();
    c->text = part;
    if (part.isEmpty()) {
        c->kind = PatternComponent::Empty;
    } else if (onlyStars.match(part).hasMatch()) {
        c->kind = PatternComponent::Stars;
    } else if (part.contains(QLatin1Char('*'))) {
        c->kind = PatternComponent::Wildcard;
        if (!part.startsWith(QLatin1Char('*'))) {
            c->literal = part.left(part.indexOf(QLatin1Char('*')));
        } else if (part.count(QLatin1Char('*')) == 1) {
            c->literal = part.mid(1);
        } else {
            const QStringList pieces = part.split(QLatin1Char('*'), Qt::SkipEmptyParts);
            c->literal = pieces.value(0);
        }
    } else {
        c->kind = PatternComponent::Literal;
        c->literal = part;
    }
    return c;
}

// The caller owns the returned pattern, also when valid is false. Slashes at the start are
// dropped, so "/a/b" gives "a" and "b"; an empty part elsewhere, as in "a//b" or "a/", makes the
// pattern invalid.
YExcluderPrivate::Pattern *YExcluderPrivate::parsePattern(const QString &text)
{
    auto *p = new Pattern;
    p->text = text;
    int leading = 0;
    while (leading < text.size() && text.at(leading) == QLatin1Char('/'))
        ++leading;
    QStringList parts = text.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    parts = parts.mid(qMin(leading, parts.size()));
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.contains(QLatin1Char('*')))
            p->hasWildcard = true;
        auto c = makeComponent(part);
        if (c->kind == PatternComponent::Empty) {
            p->valid = false;
            return p;
        }
        p->components.append(c);
        if (p->literalIndex < 0
            && (c->kind == PatternComponent::Wildcard || c->kind == PatternComponent::Literal)) {
            p->literal = c->literal;
            p->literalIndex = p->components.size() - 1;
        }
    }
    // The empty text has no part that could match.
    if (p->components.isEmpty()) {
        p->valid = false;
        return p;
    }
    p->valid = true;
    p->noLiteral = p->literalIndex < 0;
    return p;
}

int YExcluderPrivate::matchOne(const Pattern &p, const QString &path, int *partCount, QStringList *split)
{
    const bool anchored = !p.text.contains(QLatin1Char('*')) && p.text.startsWith(QLatin1Char('/'));
    if (anchored) {
        // The prefix must end at a slash or at the path's end, so that "/home/a" covers
        // "/home/a/x" but not "/home/ab".
        if (path.startsWith(p.text)
            && (path.size() == p.text.size() || path.at(p.text.size()) == QLatin1Char('/')))
            return path.size() == p.text.size() ? YExcluder::ExactMatch : YExcluder::BelowMatch;
        return YExcluder::NotExcluded;
    }
    const int n = p.components.size();
    // A leading slash counts as an empty first part: "/a/b" has three. For a pattern of stars
    // alone this count decides everything.
    if (*partCount < 0)
        *partCount = int(path.count(QLatin1Char('/'))) + 1;
    if (*partCount < n)
        return YExcluder::NotExcluded;
    if (p.noLiteral)
        return YExcluder::PatternMatch;
    if (!path.contains(p.literal))
        return YExcluder::NotExcluded;
    // Most paths hold no pattern's literal: they are cut into their parts
    // only when one does, once for all the patterns.
    if (split->isEmpty())
        *split = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    const QStringList &parts = *split;
    // Star parts before the literal are not walked through; only the count above allows for them.
    // The match is complete at the last component, whatever follows in the path: "foo" also
    // excludes "/a/foo/x".
    int ci = p.literalIndex;
    for (int pi = 0; pi < parts.size(); ++pi) {
        const PatternComponent &c = *p.components.at(ci);
        const QString &part = parts.at(pi);
        if (c.kind == PatternComponent::Stars) {
            if (++ci == n) {
                qDebug() << "ExludedByPatternWc" << p.text << path;
                return YExcluder::PatternMatch;
            }
            continue;
        }
        // A part without the literal is passed over while ci stays, so a pattern can start at any
        // depth: "*.o" on "/src/a.o" skips "" and "src", then meets "a.o".
        const int at = part.indexOf(c.literal);
        if (at < 0)
            continue;
        if (c.kind == PatternComponent::Literal) {
            if (part != c.text)
                return YExcluder::NotExcluded;
            if (++ci == n)
                return YExcluder::PatternMatch;
            continue;
        }
        if (at >= 1 && c.text.count(QLatin1Char('*')) == 1) {
            if (!part.endsWith(c.literal))
                return YExcluder::NotExcluded;
            if (++ci == n)
                return YExcluder::BelowMatch;
            continue;
        }
        // Each text between the stars must occur in the part; the empty pieces left by a star at
        // either end occur in any text.
        const QStringList pieces = c.text.split(QLatin1Char('*'));
        for (const QString &piece : pieces) {
            if (!part.contains(piece))
                return YExcluder::NotExcluded;
        }
        if (++ci == n)
            return YExcluder::PatternMatch;
    }
    return YExcluder::NotExcluded;
}

int YExcluderPrivate::patternState(const QString &path, QString *matched) const
{
    // An ignored name wins over the patterns and leaves *matched untouched.
    for (const QString &name : plainIgnoredNames()) {
        if (path.endsWith(name))
            return YExcluder::IgnoredName;
    }
    // Shared by the calls below, so the path is counted and cut at most once. The hash has no
    // fixed order: if several patterns match, which one decides is open.
    int partCount = -1;
    QStringList parts;
    for (auto it = patterns.constBegin(); it != patterns.constEnd(); ++it) {
        const int state = matchOne(*it.value(), path, &partCount, &parts);
        if (state != YExcluder::NotExcluded) {
            if (matched)
                *matched = it.key();
            return state;
        }
    }
    return YExcluder::NotExcluded;
}

YExcluder::YExcluder()
    : d(std::make_unique<YExcluderPrivate>(this))
{
}

YExcluder::~YExcluder() = default;

bool YExcluder::isDrivePath(const QString &pattern)
{
    return pattern.size() > 3 && pattern.at(1) == QLatin1Char(':')
        && (pattern.at(2) == QLatin1Char('/') || pattern.at(2) == QLatin1Char('\\'));
}

void YExcluder::add(const QString &pattern)
{
    // A drive path is kept twice: the set answers for the path itself, the parsed pattern for what
    // lies below it. It enters the set before parsing, so "C:/a/", invalid as a pattern, still
    // matches exactly.
    if (isDrivePath(pattern))
        d->paths.insert(pattern);
    YExcluderPrivate::Pattern *parsed = YExcluderPrivate::parsePattern(pattern);
    if (!parsed->valid) {
        delete parsed;
        return;
    }
    // Frees an earlier pattern of the same text, whose pointer insert() would just overwrite. For
    // an unknown key take() gives null, which delete accepts.
    delete d->patterns.take(pattern);
    d->patterns.insert(pattern, parsed);
}

void YExcluder::remove(const QString &pattern)
{
    delete d->patterns.take(pattern);
    d->paths.remove(pattern);
}

int YExcluder::excludeState(const QString &path) const
{
    if (d->paths.contains(path))
        return ExactMatch;
    return d->patternState(path, nullptr);
}

// Empty when nothing matches or an ignored name decided. The drive-path set is not asked; those
// paths are found through their parsed patterns.
QString YExcluder::matchingPattern(const QString &path) const
{
    QString matched;
    if (d->patternState(path, &matched) == IgnoredName)
        return QString();
    return matched;
}

QStringList YExcluder::pathPatterns() const
{
    QStringList result;
    for (auto it = d->patterns.constBegin(); it != d->patterns.constEnd(); ++it) {
        if (it.key().startsWith(QLatin1Char('/')))
            result.append(it.key());
    }
    for (const QString &p : d->paths)
        result.append(p);
    return result;
}
