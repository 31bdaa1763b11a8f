#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>

class QLineEdit;
class YWSettings;

// The two unit completions of a typed rate ("12 MB/s", "12 KB/s", or the
// bit units), the pattern that a rate text must match, and the conversions
// between a rate text and bytes per second. Follows the settings' choice
// between byte and bit units.
class bwcompletermodel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit bwcompletermodel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    void setLineEdit(QLineEdit *lineEdit);
    bool bits() const { return m_bits; }
    QString pattern() const { return m_pattern; }
    QStringList units() const { return m_units; }

    void setTimeUnit(const QString &unit);
    // Writes the rate into the line edit in the larger unit that fits.
    void setValue(qint64 bytesPerSecond);
    // Tidies the line edit's text: kilo rates raised to the minimum and
    // without decimals, other rates without trailing zeros.
    void normalise();
    // The line edit's rate in bytes per second; 0 without a unit.
    qint64 bytes();

    // The pattern part that accepts any leading part of one of two units of
    // equal length; "ERROR" for units of different length.
    static QString unitAlternation(const QString &first, const QString &second);

signals:
    void regexpChanged(const QString &reg);

public slots:
    void settingsChanged(YWSettings *settings);

private:
    bool m_bits = false;
    QString m_timeUnit;
    QStringList m_units;
    QString m_pattern;
    QPointer<QLineEdit> m_lineEdit;
    qint64 m_lastValue = 0;
    int m_minimum = 8;
};
