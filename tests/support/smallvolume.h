#pragma once

// A small tmpfs mounted on a folder while the object lives: the tests of a
// full disk fill it, then give the space back. Mounting needs the right to
// mount (root, or a user namespace); mounted() is false otherwise and why()
// says what the system answered, for a QSKIP.

#include <QString>

namespace testsupport {

class SmallVolume
{
public:
    // Mounts a tmpfs of `bytes` on `folder` (made when missing).
    SmallVolume(const QString &folder, qint64 bytes);
    // Unmounts (lazily, so that a process still holding a file cannot keep it).
    ~SmallVolume();
    SmallVolume(const SmallVolume &) = delete;
    SmallVolume &operator=(const SmallVolume &) = delete;

    bool mounted() const { return m_mounted; }
    QString why() const { return m_why; }
    QString folder() const { return m_folder; }

    // Binds the volume onto `place` as well, as a drive is mounted there (the
    // binding goes with the volume); unbind() takes it away again, leaving
    // `place` an empty folder, as when the drive is unplugged.
    bool bindTo(const QString &place);
    bool unbind();

    // Writes a filler file until the volume refuses more; true when it is full.
    bool fill();
    // Removes the filler: the space is there again.
    void release();
    // Bytes still free on the volume.
    qint64 freeBytes() const;

private:
    QString m_folder;
    QString m_why;
    QString m_place;
    bool m_bound = false;
    bool m_mounted = false;
};

} // namespace testsupport
