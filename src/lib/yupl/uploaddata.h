#pragma once

// The value records of the upload engine: what is to be uploaded, how a
// local folder maps to a folder on the service, one queued upload, the
// allocate reply and the engine's settings, with their JSON forms.

#include "error.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

// The identity of one upload request within the running process.
using upload_id_t = qint32;
// Chosen by the caller to group requests (a backed-up folder, a sync event).
using tag_t = qint32;

namespace yupl {

// A local folder and the folder on the service that mirrors it.
struct root
{
    QString local;
    QString remote;

    // The remote path of a local path below the folder: (remote, true) when
    // the path is the folder itself or lies below it ("/" after the folder),
    // else ("", false). Both paths are compared in normalisation form C.
    std::pair<QString, bool> map(const QString &path) const;
};

// Removes every trailing "/" from both texts, then makes the root.
std::shared_ptr<root> make_root(QString local, QString remote);

// What is to be uploaded. Always held by std::shared_ptr.
class uploaddata : public std::enable_shared_from_this<uploaddata>
{
public:
    static constexpr tag_t NoTag = -3;

    uploaddata() = default;
    // From the file's information; remotepath is the root's mapping in form C
    // (empty when the file lies outside the root). The root is not kept.
    uploaddata(const std::shared_ptr<root> &root, const QFileInfo &file);

    QVariantMap extraData;
    QString localpath;
    QString remotepath;
    QString checksum; // lower-case hexadecimal MD5; empty until known
    qint64 size = 0;
    qint64 modified = 0; // seconds since 1970 UTC
    qint64 created = 0;
    tag_t tag = NoTag;
    int timeout = 0; // seconds; 0: the transfer's own default
    // A conditional upload names the version it replaces: the MD5 of that
    // revision, or empty for a file that is new at the path. The service then
    // refuses it (409) when the path holds another current revision by now,
    // one this client never saw. Unconditional uploads replace whatever is there.
    bool conditional = false;
    QString replaces;

    // Makes the upload conditional on the given revision (empty: a new file).
    void set_replaces(const QString &md5);

    std::shared_ptr<uploaddata> set_tag(tag_t t);

    // False (with a warning) when the file's modification time or, failing
    // that, its size differs from the stored one.
    bool unchanged(const QFileInfo &file) const;
    bool unchanged() const;

    QJsonObject to_json() const;
    // Missing keys take their defaults (tag 0). A number beyond the range of
    // its field is taken as 0 and named in *outOfRange (when given).
    static std::shared_ptr<uploaddata> from_json(const QJsonObject &object, QString *outOfRange = nullptr);
};

// Opens the path in normalisation form C, else in form D, and builds the data.
std::shared_ptr<uploaddata> make_uploaddata(const std::shared_ptr<root> &root, const QString &path);

// {"path", "bytes", "md5", "created", "modified"} as indented JSON, and
// "replaces_md5" for a conditional upload.
QByteArray make_allocate_body(const uploaddata &data);

// The local date and time of the stamp with the zone's offset,
// e.g. 2020-11-24T17:29:41+01:00.
QString timestamp_text(qint64 seconds);

// One queued upload. Held by std::shared_ptr; passed between threads as
// "std::shared_ptr<yupl::uploadrequest>".
class uploadrequest : public QObject
{
    Q_OBJECT

public:
    // Draws the next process-wide id (the first is 1).
    explicit uploadrequest(std::shared_ptr<uploaddata> data);
    // Without data and without an id; for reading a blob.
    uploadrequest();

    std::shared_ptr<uploaddata> data;
    QString path;     // when not empty, the file that is read instead of data->localpath
    Error error;      // the final result
    int attempts = 0; // failures handled so far
    upload_id_t id = 0;
    // Sent from 0 once already because the service's resume position made no
    // sense (not kept in the store).
    bool restartedFromZero = false;
    int last_status = 0; // HTTP status of the last failed answer, 0 without one (not kept)
    int service_holds = 0; // times the engine held it back for the service (not kept)
    // The service held this very content at the path already (its allocate
    // answer 200): the last attempt changed nothing there, so the service
    // announces no change for it (not kept).
    bool already_held = false;

    // The file that the checksum and the transfer read.
    QString file_path() const;
    QString checksum() const;
    QByteArray allocate_body() const;
    void update_fileinfo(const QFileInfo &file);

    // {"id", "attempts", "data"} as indented JSON (path and error are not kept).
    QByteArray to_blob() const;
    QString blob_text() const;

    // Reads a blob. Text that is not a JSON object, or lacks "id" or "data",
    // gives a request with id 0 and default data; *ok (when given) is then
    // false, and so it is when a number lies beyond the range of its field;
    // *why (when given) then says what is wrong.
    static std::shared_ptr<uploadrequest> from_blob(const QByteArray &blob, bool *ok = nullptr, QString *why = nullptr);
};

// The service's answer to an allocate request.
struct allocation
{
    QString name;
    QString path;
    QString state;
    QString upload_url;
    qint64 bytes = -1;
    qint64 resume_pos = 0;
    QString invalid; // names a number beyond the 64-bit range (then taken as 0); empty when none

    // Missing keys give "" or 0; a reply that is not a JSON object gives all of them.
    static std::shared_ptr<allocation> from_json(const QByteArray &reply);
};

// The engine's settings, replaced whole by update_config.
struct config
{
    QString devicename; // sent as "X-Yfs-DeviceName-Base64"
    QString useragent;  // sent as "User-Agent"
};

// Registers the engine's values that cross threads (requests, config,
// Action, tag_t, upload_id_t). Safe to call more than once.
void register_meta_types();

} // namespace yupl

Q_DECLARE_METATYPE(std::shared_ptr<yupl::uploadrequest>)
Q_DECLARE_METATYPE(yupl::config)
