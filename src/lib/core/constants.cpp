/*
 * Tests names against the ignored wildcard patterns, translated once into regular expressions and
 * kept for later calls.
 */
#include "constants.h"

#include <QRegularExpression>
#include <QVector>

namespace {

QVector<QRegularExpression> build_ignore_matchers()
{
    QVector<QRegularExpression> matchers;
    for (const QString &pattern : ignored_file_names) {
        // Only "*" is special: every other character stands for itself.
        QString expression;
        for (const QChar c : pattern)
            expression += c == QLatin1Char('*') ? QStringLiteral(".*") : QRegularExpression::escape(QString(c));
        // Anchoring makes "*.tmp" match "a.tmp" but not "a.tmp.txt"; the option lets "*" also
        // cover a line break in a name.
        matchers.append(QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                           QRegularExpression::DotMatchesEverythingOption));
    }
    return matchers;
}

} // namespace

bool matches_ignored_file_name(const QString &name)
{
    static const QVector<QRegularExpression> matchers = build_ignore_matchers();
    for (const QRegularExpression &matcher : matchers) {
        if (matcher.match(name).hasMatch())
            return true;
    }
    return false;
}
