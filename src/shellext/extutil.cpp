/*
 * Answers which process hosts the extension and how paths relate. The host check reads the
 * executable's path and matches it against wildcard patterns, keeping the result for the life of
 * the process; the path helpers compare plain text without touching the disk, except
 * is_directory().
 */
#include "extutil.h"

#include <QDir>
#include <QFileInfo>

#include <limits.h>
#include <unistd.h>

namespace shellext {

namespace {

// A run of "*" matches any run of characters (also none); everything else
// matches itself. Iterative, with one step back to the last star.
bool wildcard(const QString &pattern, const QString &text)
{
    int p = 0;
    int t = 0;
    int star = -1;
    int mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern.at(p) == QLatin1Char('*')) {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern.at(p) == text.at(t)) {
            ++p;
            ++t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern.at(p) == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

} // namespace

QString host_executable_path()
{
    char buffer[PATH_MAX + 1];
    // readlink() adds no terminating zero, so the returned length delimits the name.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0)
        return QString();
    return QFile::decodeName(QByteArray(buffer, int(n)));
}

QStringList allowed_host_patterns()
{
    // The slash makes the file name match whole: /usr/bin/nautilus fits, /usr/bin/my-nautilus does
    // not.
    return {QStringLiteral("*/nautilus")};
}

bool host_matches(const QString &executable, const QStringList &patterns)
{
    if (executable.isEmpty())
        return false;
    for (const QString &pattern : patterns) {
        if (wildcard(pattern, executable))
            return true;
    }
    return false;
}

bool is_allowed_host()
{
    static const bool allowed = host_matches(host_executable_path(), allowed_host_patterns());
    return allowed;
}

QString env_value(const char *name)
{
    return qEnvironmentVariable(name);
}

QString env_path(const char *name)
{
    const QString value = env_value(name);
    // A relative value counts as unset, which lets log_path() fall back to HOME.
    if (value.isEmpty() || !QDir::isAbsolutePath(value))
        return QString();
    return QDir::cleanPath(value);
}

bool is_directory(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

bool path_is_under(const QString &root, const QString &path)
{
    if (root.isEmpty() || root.contains(QLatin1Char('*')) || root.size() > path.size())
        return false;
    if (!path.startsWith(root))
        return false;
    // Past this point path is longer than root, so at(root.size()) is in range. For root
    // "/home/u/Docs" that is index 12: "/" in "/home/u/Docs/a" matches, "2" in "/home/u/Docs2"
    // does not.
    if (path.size() == root.size())
        return true;
    // "/" as a root holds every absolute path.
    return root.endsWith(QLatin1Char('/')) || path.at(root.size()) == QLatin1Char('/');
}

QString file_name_of(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace shellext
