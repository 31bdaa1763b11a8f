#pragma once

#include "yexcluder.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <memory>

class YExcluderPrivate
{
public:
    struct PatternComponent
    {
        enum Kind { Empty = 0, Stars = 1, Wildcard = 2, Literal = 3 };
        int kind = Empty;
        QString text;
        QString literal;
    };

    struct Pattern
    {
        QString text;
        bool hasWildcard = false;
        QList<std::shared_ptr<PatternComponent>> components;
        QString literal;
        int literalIndex = -1;
        bool noLiteral = false;
        bool valid = false;
    };

    explicit YExcluderPrivate(YExcluder *q) : q(q) {}
    ~YExcluderPrivate() { qDeleteAll(patterns); }

    static std::shared_ptr<PatternComponent> makeComponent(const QString &part);
    static Pattern *parsePattern(const QString &text);
    // The state of path by the stored patterns (without the drive-path set);
    // *matched receives the text of the deciding pattern.
    int patternState(const QString &path, QString *matched) const;
    // *partCount: how many parts path has between its slashes, counted here
    // when first needed (-1 before); *parts: path cut at its slashes, filled
    // here when first needed (empty before).
    static int matchOne(const Pattern &pattern, const QString &path, int *partCount, QStringList *parts);

    YExcluder *q;
    QSet<QString> paths;
    QHash<QString, Pattern *> patterns;
};
