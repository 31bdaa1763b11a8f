/*
 * Manages the desktop-entry files that start a program when the user logs in, one file per name in
 * the autostart folder. Writing quotes each argument for the Exec key and then escapes the whole
 * value for the file. Reading undoes the two layers in the opposite order, so command() returns
 * the list that write() was given. Both sides have to change together, or stored commands no
 * longer read back as written.
 */
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace platform {

namespace {

// Quotes one argument for the Exec key: inside double quotes the characters
// " ` $ and \ take a backslash, and a literal % is written %%.
QString quoteArgument(const QString &argument)
{
    // For example, 50% becomes "50%%" with the quotes included. The quotes are added even to plain
    // words, so blanks stay inside the argument and an empty one still shows up as "".
    QString quoted;
    quoted.reserve(argument.size() + 2);
    quoted += QLatin1Char('"');
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

// Desktop-entry string values escape the backslash and control characters.
QString escapeValue(const QString &value)
{
    // Runs over text that is already quoted, so one backslash in an argument ends up as four in
    // the file. Turning a line break into \n keeps the value on its single line.
    QString escaped;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': escaped += QLatin1String("\\\\"); break;
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

QString unescapeValue(const QString &value)
{
    QString plain;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash at the very end has nothing to escape and is kept.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            plain += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's': plain += QLatin1Char(' '); break;
        case 'n': plain += QLatin1Char('\n'); break;
        case 't': plain += QLatin1Char('\t'); break;
        case 'r': plain += QLatin1Char('\r'); break;
        // Covers the doubled backslash, which gives one, and unknown escapes, which lose their
        // backslash.
        default: plain += next;
        }
    }
    return plain;
}

// Returns the first Exec value with the file's escapes removed but its quoting intact. The result
// is empty if the file cannot be opened or has no such key.
QString execValue(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    // Matches the UTF-8 that write() produces and has to be set before the first read; Qt 5 would
    // otherwise decode with the locale's codec.
    in.setCodec("UTF-8");
    bool inMainGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups, such as desktop actions, can hold an Exec key of their own, which must
            // not be taken for the main one.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup || !line.startsWith(QLatin1String("Exec")))
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        // The prefix test above also lets through longer keys such as "ExecFoo", so the trimmed
        // key is compared in full; "Exec = x" is accepted.
        if (eq > 0 && line.leftRef(eq).trimmed() == QLatin1String("Exec"))
            return unescapeValue(line.mid(eq + 1).trimmed());
    }
    return {};
}

} // namespace

QString Autostart::folder()
{
    // Just names the folder, ~/.config/autostart by default on Linux; write() is what creates it.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString Autostart::entryPath(const QString &name)
{
    return folder() + QLatin1Char('/') + name + QStringLiteral(".desktop");
}

QString Autostart::execLine(const QStringList &command)
{
    QStringList quoted;
    for (const QString &argument : command)
        quoted << quoteArgument(argument);
    return quoted.join(QLatin1Char(' '));
}

// Splits an Exec value, already unescaped, into arguments. Text outside quotes is accepted as
// well, so entries not written by execLine() can be read.
QStringList Autostart::parseExecLine(const QString &exec)
{
    QStringList arguments;
    QString current;
    bool inQuotes = false;
    // Tells an empty quoted argument from no argument: "" adds an empty string, while a run of
    // blanks adds nothing.
    bool haveArgument = false;
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (inQuotes) {
            if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                // Takes the next character as it is, so an escaped quote does not end the quoted
                // part.
                current += exec.at(++i);
            } else if (c == QLatin1Char('"')) {
                // Closing the quotes does not end the argument, a blank does: "a b"c is read as
                // the single argument a bc.
                inQuotes = false;
            } else if (c == QLatin1Char('%') && i + 1 < exec.size() && exec.at(i + 1) == QLatin1Char('%')) {
                current += c;
                ++i;
            } else {
                current += c;
            }
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
            haveArgument = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (haveArgument)
                arguments << current;
            current.clear();
            haveArgument = false;
        } else if (c == QLatin1Char('%') && i + 1 < exec.size()) {
            // A field code such as %u expands to nothing here; %% is a literal %.
            if (exec.at(i + 1) == QLatin1Char('%')) {
                current += c;
                haveArgument = true;
            }
            // Skips the character after the percent sign in both cases; otherwise %u would leave a
            // stray u.
            ++i;
        } else {
            current += c;
            haveArgument = true;
        }
    }
    // The last argument has no blank after it, so it is added here, also when its closing quote is
    // missing.
    if (haveArgument)
        arguments << current;
    return arguments;
}

bool Autostart::write(const QString &name, const QString &displayName, const QString &program,
                      const QStringList &arguments)
{
    // The name becomes a file name, so a slash would point into another folder. mkpath() also
    // succeeds when the folder already exists.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || !QDir().mkpath(folder()))
        return false;
    // QSaveFile writes to a temporary file and replaces the entry at commit(), so a failed write
    // leaves the previous entry intact.
    QSaveFile file(entryPath(name));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=") + escapeValue(displayName) + QLatin1Char('\n');
    // Quoting has to come before escaping, because command() unescapes first and then splits.
    text += QStringLiteral("Exec=") + escapeValue(execLine(QStringList{program} + arguments)) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("Hidden=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    file.write(text.toUtf8());
    // Also returns false when the write before it failed, which is why that result is not checked
    // separately.
    return file.commit();
}

bool Autostart::remove(const QString &name)
{
    const QString path = entryPath(name);
    // An entry that does not exist counts as removed, so repeated calls succeed.
    return !QFile::exists(path) || QFile::remove(path);
}

bool Autostart::exists(const QString &name)
{
    return QFile::exists(entryPath(name));
}

QStringList Autostart::command(const QString &name)
{
    // An empty list can mean no entry, an unreadable one or one without a command; exists() tells
    // the first case apart.
    return parseExecLine(execValue(entryPath(name)));
}

} // namespace platform
