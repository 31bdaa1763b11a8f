/*
 * Turns what the user types into completions and converts between that text and bytes per second.
 * The text itself stays in the line edit, where data(), normalise() and bytes() read it, so
 * setLineEdit() has to come before them. m_bits picks the units, and setTimeUnit() builds the unit
 * list and the pattern from it. m_lastValue keeps the last rate set or read, from which the text
 * is rewritten when the settings switch units.
 */
#include "bwcompletermodel.h"

#include "ywsettings.h"

#include <QLineEdit>

namespace {

// Any leading part of `s`: "(a(b(c)?)?)?".
QString prefixes(const QString &s)
{
    QString out;
    for (const QChar c : s)
        out += QLatin1Char('(') + c;
    for (int i = 0; i < s.size(); ++i)
        out += QLatin1String(")?");
    return out;
}

} // namespace

bwcompletermodel::bwcompletermodel(QObject *parent)
    : QAbstractListModel(parent)
{
    YWSettings *settings = YWSettings::instance();
    // Read before setTimeUnit(), which chooses the units by it.
    m_bits = settings->useKiloBits();
    connect(settings, &YWSettings::settingsChanged, this, &bwcompletermodel::settingsChanged);
    setTimeUnit(QStringLiteral("s"));
}

int bwcompletermodel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant bwcompletermodel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || index.column() != 0 || !m_lineEdit || index.row() < 0
        || index.row() >= m_units.size())
        return QVariant();
    // Just the number is kept, so that "12 M" still offers "12 MB/s" and "12 KB/s".
    const QString number = m_lineEdit->text().split(QLatin1Char(' ')).first();
    return QStringLiteral("%1 %2").arg(number, m_units.at(index.row()));
}

void bwcompletermodel::setLineEdit(QLineEdit *lineEdit)
{
    m_lineEdit = lineEdit;
}

QString bwcompletermodel::unitAlternation(const QString &first, const QString &second)
{
    if (first.size() != second.size())
        return QStringLiteral("ERROR");
    if (first == second)
        return prefixes(first);
    int shared = 0;
    // Ends inside both strings: they have equal length and are not equal, so some position
    // differs.
    while (first.at(shared) == second.at(shared))
        ++shared;
    QString out;
    for (int i = 0; i < shared; ++i)
        out += QLatin1Char('(') + first.at(i);
    // For "ab" and "ac" one letter is shared, and the result is "(a((b)?|(c)?)?)?".
    out += QLatin1Char('(') + prefixes(first.mid(shared)) + QLatin1Char('|') + prefixes(second.mid(shared))
        + QLatin1String(")?");
    for (int i = 0; i < shared; ++i)
        out += QLatin1String(")?");
    return out;
}

void bwcompletermodel::setTimeUnit(const QString &unit)
{
    const QStringList units = m_bits
        ? QStringList{QStringLiteral("Mbit/%1").arg(unit), QStringLiteral("Kbit/%1").arg(unit)}
        : QStringList{QStringLiteral("MB/%1").arg(unit), QStringLiteral("KB/%1").arg(unit)};
    if (units != m_units) {
        beginResetModel();
        m_units = units;
        endResetModel();
    }
    // The unit may be cut off at any point, so that "12", "12 M" and "12 MB/s" all match while
    // typing.
    m_pattern = QStringLiteral("[0-9]{1,3}[\\.|,]?([0-9]{0,2})?(\\s") + unitAlternation(m_units.at(0), m_units.at(1))
        + QStringLiteral(")?");
    m_timeUnit = unit;
    emit regexpChanged(m_pattern);
}

void bwcompletermodel::settingsChanged(YWSettings *settings)
{
    if (!settings || settings->useKiloBits() == m_bits)
        return;
    m_bits = settings->useKiloBits();
    setTimeUnit(QStringLiteral("s"));
    if (m_lineEdit && !m_lineEdit->text().isEmpty()) {
        setValue(m_lastValue);
        normalise();
    }
}

// In byte units 1572864 is written as "1.50 MB/s" and tidied to "1.5 MB/s"; in bit units it ends
// as "12 Mbit/s".
void bwcompletermodel::setValue(qint64 bytesPerSecond)
{
    m_lastValue = bytesPerSecond;
    if (!m_lineEdit)
        return;
    const double megabytes = double(bytesPerSecond) / 1024 / 1024;
    const double megabits = megabytes * 8;
    QString text;
    if (!m_bits) {
        if (megabytes >= 1)
            text = QStringLiteral("%1 MB/%2").arg(megabytes, 0, 'f', 2).arg(m_timeUnit);
        else
            text = QStringLiteral("%1 KB/%2").arg(megabytes * 1024, 0, 'f', 2).arg(m_timeUnit);
    } else {
        if (megabits >= 1)
            text = QStringLiteral("%1 Mbit/%2").arg(megabits, 0, 'f', 2).arg(m_timeUnit);
        else
            text = QStringLiteral("%1 Kbit/%2").arg(megabits * 1024, 0, 'f', 2).arg(m_timeUnit);
    }
    m_lineEdit->setText(text);
    normalise();
}

void bwcompletermodel::normalise()
{
    if (!m_lineEdit)
        return;
    QString text = m_lineEdit->text();
    const QString part = text.split(QLatin1Char(' ')).first();
    QString replacement;
    if (text.contains(QLatin1Char('K'))) {
        QString number = part;
        number.replace(QLatin1Char(','), QLatin1Char('.'));
        // The minimum is held in kilobytes: 8 KB/s, or 64 Kbit/s in bit units. A number that can't
        // be read counts as 0 and is raised to it as well.
        const int minimum = m_bits ? m_minimum * 8 : m_minimum;
        const double value = qMax(number.toDouble(), double(minimum));
        replacement = QString::number(value, 'f', 0);
    } else {
        replacement = part;
        // The check for a point protects whole numbers: "1.50" becomes "1.5", but "10" stays "10".
        while (replacement.contains(QLatin1Char('.')) && replacement.endsWith(QLatin1Char('0')))
            replacement.chop(1);
        if (replacement.endsWith(QLatin1Char('.')))
            replacement.chop(1);
    }
    // Without a number, replacing zero characters would insert the minimum in front of the unit.
    if (!part.isEmpty())
        text.replace(0, part.size(), replacement);
    m_lineEdit->setText(text);
}

qint64 bwcompletermodel::bytes()
{
    if (!m_lineEdit)
        return 0;
    const QStringList parts = m_lineEdit->text().split(QLatin1Char(' '));
    if (parts.size() < 2 || parts.at(1).isEmpty())
        return 0;
    QString number = parts.at(0);
    number.replace(QLatin1Char(','), QLatin1Char('.'));
    float value = number.toFloat();
    // Eight bits to a byte: "12 Mbit/s" becomes 1.5 and, times 1024 twice, 1572864.
    if (m_bits)
        value *= 0.125f;
    value *= 1024;
    if (parts.at(1).startsWith(QLatin1Char('M')))
        value *= 1024;
    m_lastValue = qint64(value);
    return m_lastValue;
}
