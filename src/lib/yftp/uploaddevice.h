#pragma once

#include "fileio.h"

#include <QIODevice>
#include <QString>

#include <memory>

class RateController;

namespace Yftp {

// The read-only body of an upload's data request. Reads the file through the
// file-system seam and paces every read with the process-wide upload rate
// controller: a read hands over at most what the controller grants now, and
// nothing when the grant is spent (the controller's tick wakes the reader
// with readyRead()).
//
// While a device exists its path is in a process-wide registry; a device
// whose path is no longer registered reads nothing. The registry counts
// devices, so two live devices over one path both read until each is gone.
//
// Used on the thread of the upload that owns it.
class UploadDevice : public QIODevice
{
    Q_OBJECT

public:
    // size: the bytes to upload; size() answers it whatever the file holds.
    UploadDevice(const QString &path, qint64 size, std::shared_ptr<yfs::FileSystem> fs = yfs::real());
    ~UploadDevice() override;

    bool isSequential() const override;
    // Opens the file for reading (retried with the name in form D); only
    // read-only modes are accepted.
    bool open(OpenMode mode) override;
    // Unregisters from the rate controller and closes the file.
    void close() override;
    qint64 pos() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    bool reset() override;
    qint64 bytesAvailable() const override;
    bool waitForReadyRead(int msecs) override;

    bool isFileOpen() const;
    // Set by the owner when it has finished with the device; later reads are
    // still served but logged.
    void setClosed(bool closed) { m_closed = closed; }
    bool isClosed() const { return m_closed; }
    int handle() const { return m_handle; }
    QString path() const { return m_path; }

    // How many live devices read the path (0: none).
    static int registeredDevices(const QString &path);

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    qint64 fileSize() const;

    qint64 m_size;
    RateController *m_controller;
    std::shared_ptr<yfs::FileSystem> m_fs;
    std::unique_ptr<yfs::File> m_file;
    int m_handle = 0;
    QString m_path;
    bool m_closed = false;
};

} // namespace Yftp
