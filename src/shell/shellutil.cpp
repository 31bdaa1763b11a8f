/*
 * Registers and unregisters a folder in the file manager's side pane, moves folders, and reads or
 * sets their icons. Setting up writes registry values under a class id and then a bookmark;
 * clearing reads the target back from those values, so both have to agree on key names and on
 * slashes. The registry helpers turn each platform call into a bool, with a debug line on failure.
 * A move tries a rename first and falls back to copy and delete across file systems, and its
 * errors become numeric codes with a text.
 */
#include "shellutil.h"

#include "bookmarks.h"
#include "filesystem.h"
#include "foldericon.h"
#include "renaming.h"
#include "ywsettings.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <cerrno>

namespace shellutil {

namespace {

using platform::registry::Type;
using platform::registry::Value;

// NameSpaceKey and ClassesKey end in a backslash and take the class id directly behind them;
// NewStartPanelKey does not, because there the id is the name of a value.
const QString NameSpaceKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\");
const QString NewStartPanelKey =
    QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel");
const QString ClassesKey = QStringLiteral("Software\\Classes\\CLSID\\");

// QUuid writes lower-case digits. Setup and clearing both go through here, so that they name the
// same key in the same upper-case form.
QString classIdText(const QUuid &clsid)
{
    return clsid.toString(QUuid::WithBraces).toUpper();
}

QString backslashed(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString hiveName(Hive hive)
{
    return hive == Hive::CurrentUser ? QStringLiteral("HKEY_CURRENT_USER") : QStringLiteral("HKEY_LOCAL_MACHINE");
}

// Common end of the set_reg_key functions. signature names the caller in the debug line, whose
// reason is fixed text and not taken from the failure.
bool setValue(Hive hive, const QString &key, const QString &name, const Value &value, const char *signature)
{
    if (platform::registry::setValue(hive, key, name, value))
        return true;
    qDebug() << signature << "RegSetValueEx" << hiveName(hive) << key << name << value.data
             << "Access is denied.";
    return false;
}

// Copies the tree below source to destination (which must not exist); false
// at the first entry that could not be copied.
bool copyTree(const QString &source, const QString &destination)
{
    // mkdir fails on an existing entry, so the copy never mixes into a folder that was there
    // before.
    if (!QDir().mkdir(destination))
        return false;
    // System brings in broken links and special files such as sockets. Without it they would be
    // left out unnoticed, and move_folder would then delete the source with them in it. Linked
    // folders are listed but not entered.
    QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The rest of the path starts with its slash: source "/a/b" and entry "/a/b/c/d" give
        // destination + "/c/d". This needs a source without a trailing slash, which move_folder
        // gets from cleanPath.
        const QString target = destination + path.mid(source.size());
        // Asked first, because isDir and isFile follow a link and would answer for its target.
        if (info.isSymLink()) {
            if (!QFile::link(info.symLinkTarget(), target))
                return false;
        } else if (info.isDir()) {
            if (!QDir().mkdir(target))
                return false;
        } else if (info.isFile()) {
            // The time is set after the content, since writing the file changes it; it is carried
            // over in whole seconds.
            if (!FileSystem::CopyFile(path, target) || !FileSystem::SetModified(target, info.lastModified().toSecsSinceEpoch()))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_windows10()
{
    return YWSettings::instance()->value(settingkeys::ShellNavigationPane).toBool();
}

bool set_reg_key(Hive hive, const QString &key, const QString &name, const QString &value)
{
    return setValue(hive, key, name, Value{Type::String, value}, "bool shellutil::set_reg_key(string)");
}

bool set_reg_key(Hive hive, const QString &key, const QString &name, qint32 value)
{
    // The cast keeps the bits: 0xf080004d arrives here as -260046771 and is stored as 0xf080004d
    // again.
    return setValue(hive, key, name, Value{Type::Dword, QVariant::fromValue<quint32>(quint32(value))},
                    "bool shellutil::set_reg_key(dword)");
}

bool set_reg_key_expand_sz(Hive hive, const QString &key, const QString &name, const QString &value)
{
    return setValue(hive, key, name, Value{Type::ExpandString, value}, "bool shellutil::set_reg_key_expand_sz");
}

bool delete_reg_key(Hive hive, const QString &key)
{
    if (platform::registry::deleteKey(hive, key))
        return true;
    qDebug() << "bool shellutil::delete_reg_key" << "RegDeleteKeyEx" << hiveName(hive) << key;
    return false;
}

// Takes the key with all below it. The class key needs this, as setup creates DefaultIcon,
// Instance and other keys under it.
bool delete_reg_tree(Hive hive, const QString &key)
{
    if (platform::registry::deleteTree(hive, key))
        return true;
    qDebug() << "bool shellutil::delete_reg_tree" << "RegDeleteTreeW" << hiveName(hive) << key;
    return false;
}

bool delete_reg_value(Hive hive, const QString &key, const QString &name)
{
    // A missing key counts as a failure too; the separate test lets the debug line tell it from a
    // value that could not be deleted.
    if (!platform::registry::keyExists(hive, key)) {
        qDebug() << "bool shellutil::delete_reg_value" << "RegOpenKeyEx" << hiveName(hive) << key;
        return false;
    }
    if (platform::registry::deleteValue(hive, key, name))
        return true;
    qDebug() << "bool shellutil::delete_reg_value" << "RegDeleteValueW" << hiveName(hive) << key << name;
    return false;
}

bool setup_windows_shell_folder(const QUuid &clsid, const QString &iconLocation, const QString &targetFolder,
                                const QString &displayName)
{
    static const char *const signature =
        "bool shellutil::setup_windows_shell_folder(const QUuid&, const QString&, const QString&, const QString&)";
    if (!is_windows10()) {
        qDebug() << signature << "Not windows 10. skipping create";
        return true;
    }
    // The registry records hold backslashes, while the bookmark gets targetFolder as it was
    // passed.
    const QString icon = backslashed(iconLocation);
    const QString target = backslashed(targetFolder);
    const QString id = classIdText(clsid);
    const QString k = ClassesKey + id;
    const Hive hkcu = Hive::CurrentUser;
    // The && chain stops at the first refused write. The target goes into two values, and
    // clear_windows_shell_folder later reads TargetFolderPath to find the bookmark. The last
    // value, 1 under NewStartPanel, hides the icon on the desktop.
    const bool written = set_reg_key(hkcu, k, QString(), displayName)
                         && set_reg_key(hkcu, k + QStringLiteral("\\DefaultIcon"), QString(), icon)
                         && set_reg_key(hkcu, k, QStringLiteral("System.IsPinnedToNameSpaceTree"), qint32(1))
                         && set_reg_key(hkcu, k, QStringLiteral("SortOrderIndex"), qint32(0x41))
                         && set_reg_key_expand_sz(hkcu, k + QStringLiteral("\\InProcServer32"), QString(),
                                                  QStringLiteral("%SYSTEMROOT%\\system32\\shell32.dll"))
                         && set_reg_key(hkcu, k + QStringLiteral("\\Instance"), QStringLiteral("CLSID"),
                                        QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}"))
                         && set_reg_key(hkcu, k + QStringLiteral("\\Instance\\InitPropertyBag"),
                                        QStringLiteral("Attributes"), qint32(0x11))
                         && set_reg_key(hkcu, k + QStringLiteral("\\Instance\\InitPropertyBag"),
                                        QStringLiteral("Target"), target)
                         && set_reg_key(hkcu, k + QStringLiteral("\\Instance\\InitPropertyBag"),
                                        QStringLiteral("TargetFolderPath"), target)
                         && set_reg_key(hkcu, k + QStringLiteral("\\ShellFolder"), QStringLiteral("FolderValueFlags"),
                                        qint32(0x28))
                         && set_reg_key(hkcu, k + QStringLiteral("\\ShellFolder"), QStringLiteral("Attributes"),
                                        qint32(0xf080004d))
                         && set_reg_key(hkcu, NameSpaceKey + id, QString(), displayName)
                         && set_reg_key(hkcu, NewStartPanelKey, id, qint32(1));
    if (!written)
        return false;
    // The side pane of this desktop: the bookmarks of the file manager.
    if (!platform::Bookmarks::add(targetFolder, displayName)) {
        qDebug() << signature << "Unable to add the bookmark" << platform::Bookmarks::filePath();
        return false;
    }
    qDebug() << signature << "Added to the side pane" << targetFolder;
    return true;
}

bool clear_windows_shell_folder(const QUuid &clsid)
{
    static const char *const signature = "bool shellutil::clear_windows_shell_folder(const QUuid&)";
    // Without the pane nothing is removed, not even a registration made while the setting was on.
    if (!is_windows10()) {
        qDebug() << signature << "Not windows 10. skipping delete";
        return true;
    }
    const QString id = classIdText(clsid);
    const Hive hkcu = Hive::CurrentUser;
    // The folder the registration points at, for its bookmark.
    QString target = platform::registry::value(hkcu, ClassesKey + id + QStringLiteral("\\Instance\\InitPropertyBag"),
                                               QStringLiteral("TargetFolderPath"))
                         .data.toString();
    target.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!delete_reg_key(hkcu, NameSpaceKey + id) || !delete_reg_value(hkcu, NewStartPanelKey, id)
        || !delete_reg_tree(hkcu, ClassesKey + id))
        return false;
    // A registration without a recorded target gives no bookmark to look for and still counts as
    // cleared.
    if (!target.isEmpty() && !platform::Bookmarks::remove(target)) {
        qDebug() << signature << "Unable to remove the bookmark" << platform::Bookmarks::filePath();
        return false;
    }
    qDebug() << signature << "Removed from the side pane" << target;
    return true;
}

// The codes are those of the Windows SHFileOperation call. move_folder and move_error_code yield
// only some of them: 0x71, 0x74, 0x76, 0x78, 0x79, 0x7C, 0x7E, 0x80, 0x85 and 0x10000.
QString move_error_text(int code)
{
    switch (code) {
    case 0x71: return QStringLiteral("The source and destination files are the same file.");
    case 0x72: return QStringLiteral("Multiple file paths were specified in the source buffer, but only one destination file path.");
    case 0x73: return QStringLiteral("Rename operation was specified but the destination path is a different directory. Use the move operation instead.");
    case 0x74: return QStringLiteral("The source is a root directory, which cannot be moved or renamed.");
    case 0x75: return QStringLiteral("The operation was canceled by the user, or silently canceled if the appropriate flags were supplied to SHFileOperation.");
    case 0x76: return QStringLiteral("The destination is a subtree of the source.");
    case 0x78: return QStringLiteral("Security settings denied access to the source.");
    case 0x79: return QStringLiteral("The source or destination path exceeded or would exceed MAX_PATH.");
    case 0x7A: return QStringLiteral("The operation involved multiple destination paths, which can fail in the case of a move operation.");
    case 0x7C: return QStringLiteral("The path in the source or destination or both was invalid.");
    case 0x7D: return QStringLiteral("The source and destination have the same parent folder.");
    case 0x7E: return QStringLiteral("The destination path is an existing file.");
    case 0x80: return QStringLiteral("The destination path is an existing folder.");
    case 0x81: return QStringLiteral("The name of the file exceeds MAX_PATH.");
    case 0x82: return QStringLiteral("The destination is a read-only CD-ROM, possibly unformatted.");
    case 0x83: return QStringLiteral("The destination is a read-only DVD, possibly unformatted.");
    case 0x84: return QStringLiteral("The destination is a writable CD-ROM, possibly unformatted.");
    case 0x85: return QStringLiteral("The file involved in the operation is too large for the destination media or file system.");
    case 0x86: return QStringLiteral("The source is a read-only CD-ROM, possibly unformatted.");
    case 0x87: return QStringLiteral("The source is a read-only DVD, possibly unformatted.");
    case 0x88: return QStringLiteral("The source is a writable CD-ROM, possibly unformatted.");
    case 0xB7: return QStringLiteral("MAX_PATH was exceeded during the operation.");
    case 0x10000: return QStringLiteral("An unspecified error occurred on the destination.");
    default: break;
    }
    // The number is printed in decimal: 0x7B gives "Unknown error: 123".
    return QStringLiteral("Unknown error: %1").arg(code);
}

// Turns errno into one of the codes above. EXDEV has no case of its own, since move_folder handles
// it before calling here.
int move_error_code(int error, const QString &source, const QString &destination)
{
    switch (error) {
    case EEXIST:
    case ENOTEMPTY:
        // errno does not say what stands in the way, so the destination is looked at now; a link
        // to a folder counts as a folder.
        return QFileInfo(destination).isDir() ? 0x80 : 0x7E;
    case EINVAL:
        // rename(2) refuses to move a folder into itself.
        return FileSystem::IsSubPath(source, destination) ? 0x76 : 0x7C;
    case EBUSY:
        return 0x74;
    case EACCES:
    case EPERM:
        return 0x78;
    case ENAMETOOLONG:
        return 0x79;
    case ENOENT:
    case ENOTDIR:
        return 0x7C;
    case EFBIG:
    case ENOSPC:
    case EDQUOT:
        return 0x85;
    case EROFS:
    case EIO:
        return 0x10000;
    default:
        break;
    }
    return 0x10000;
}

bool move_folder(const QString &source, const QString &destination)
{
    static const char *const signature = "bool shellutil::move_folder(const QString&, const QString&)";
    // Cleaning works on the text alone: "/a/b/" and "/a/c/../b" both become "/a/b", but links are
    // not resolved.
    const QString from = QDir::cleanPath(source);
    const QString to = QDir::cleanPath(destination);
    int code = 0;
    if (from == to) {
        code = 0x71;
    } else if (from == QLatin1String("/")) {
        // Tested before the subtree check, because every absolute destination lies below "/".
        code = 0x74;
    } else if (FileSystem::IsSubPath(from, to)) {
        code = 0x76;
    } else if (!platform::renameNoReplace(from, to)) {
        // Saved at once, as the calls that follow may overwrite errno.
        const int error = errno;
        if (error != EXDEV) {
            code = move_error_code(error, from, to);
        } else if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
            // exists follows links and is false for a broken one, hence the extra link test above;
            // a broken link gives 0x7E.
            code = QFileInfo(to).isDir() ? 0x80 : 0x7E;
        } else if (!copyTree(from, to)) {
            // An incomplete copy never costs the source anything.
            QDir(to).removeRecursively();
            code = 0x10000;
        } else if (!QDir(from).removeRecursively()) {
            // code stays 0, so the move counts as done: the destination is whole, even if part of
            // the source remains.
            qDebug() << signature << "The copy is complete, but the source stays" << from;
        }
    }
    if (code == 0)
        return true;
    qDebug() << signature << from << ">>" << to;
    qDebug() << signature << move_error_text(code);
    return false;
}

bool folder_icon_is_set(const QString &folder, const QString &iconFile)
{
    QString found;
    // Any icon counts; the one found is not compared with iconFile.
    if (platform::hasFolderIcon(folder, &found)) {
        qDebug() << "NONE NULL " << found << iconFile;
        return true;
    }
    qDebug() << "EXISTS";
    return false;
}

} // namespace shellutil

// Defined outside the namespace to match its declaration; inside, it would be a different function
// and callers would fail to link.
bool set_folder_icon(const QString &folder, const QString &iconFile)
{
    return platform::setFolderIcon(folder, iconFile);
}
