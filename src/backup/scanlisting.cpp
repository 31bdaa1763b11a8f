#include "scanlisting.h"

#include <QFile>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

qint64 msOf(const struct statx_timestamp &t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

bool list_scan_folder(const QString &folder, bool includeHidden, std::vector<ScanEntry> *out)
{
    out->clear();
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return false;
    const int fd = ::dirfd(dir);
    while (struct dirent *d = ::readdir(dir)) {
        const char *name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        if (!includeHidden && name[0] == '.')
            continue;
        ScanEntry e;
        e.name = QFile::decodeName(name);
        struct statx st;
        if (::statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) {
            e.kind = ScanEntry::Vanished;
            out->push_back(std::move(e));
            continue;
        }
        if (S_ISLNK(st.stx_mode))
            continue;
        if (S_ISDIR(st.stx_mode)) {
            e.kind = ScanEntry::Folder;
        } else if (S_ISREG(st.stx_mode)) {
            e.kind = ScanEntry::File;
            e.size = qint64(st.stx_size);
        } else {
            e.kind = ScanEntry::Other;
        }
        e.modifiedMs = msOf(st.stx_mtime);
        e.createdMs = (st.stx_mask & STATX_BTIME) ? msOf(st.stx_btime) : e.modifiedMs;
        out->push_back(std::move(e));
    }
    ::closedir(dir);
    std::sort(out->begin(), out->end(), [](const ScanEntry &a, const ScanEntry &b) { return a.name < b.name; });
    return true;
}
