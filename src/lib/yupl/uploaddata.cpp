#include "uploaddata.h"

#include "logging.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

namespace yupl {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("yupl");
    return l;
}

std::atomic<upload_id_t> g_lastId{0};

QString strip_trailing_slashes(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// What a file's status gives, read with one system call. QFileInfo hands
// times out as local QDateTime values, and turning those back into seconds
// consults the time-zone data on every call, which dominates a scan of many
// files; the status holds the seconds already.
struct file_status
{
    bool exists = false;
    qint64 modified = 0;
    qint64 created = 0;
    qint64 size = 0;
};

// Seconds as QDateTime::toSecsSinceEpoch() gives them for a time read from the
// file system: milliseconds first, then divided towards zero.
qint64 seconds_of(const struct statx_timestamp &t)
{
    return (qint64(t.tv_sec) * 1000 + qint64(t.tv_nsec) / 1000000) / 1000;
}

file_status status_of(const QString &path)
{
    file_status st;
    if (path.isEmpty())
        return st;
    const QByteArray name = QFile::encodeName(path);
    struct statx sx;
    if (::statx(AT_FDCWD, name.constData(), AT_STATX_SYNC_AS_STAT,
                STATX_MTIME | STATX_BTIME | STATX_SIZE, &sx) != 0)
        return st;
    st.exists = true;
    st.size = qint64(sx.stx_size);
    st.modified = seconds_of(sx.stx_mtime);
    // File systems that keep no creation time give the modification time.
    st.created = (sx.stx_mask & STATX_BTIME) ? seconds_of(sx.stx_btime) : st.modified;
    return st;
}

file_status status_of(const QFileInfo &file)
{
    return status_of(file.filePath());
}

// A JSON number as an integer of the field's range. A number beyond it
// (whose conversion would be undefined) gives 0 and adds the key to *outOfRange.
template <typename T>
T to_integer(const QJsonObject &o, const QString &key, QString *outOfRange)
{
    const QJsonValue value = o.value(key);
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // The bounds as doubles: the lowest is exact, the highest is one past the range.
    const double low = double(std::numeric_limits<T>::min());
    const double high = -low;
    if (d >= low && d < high)
        return T(d);
    if (outOfRange)
        *outOfRange += (outOfRange->isEmpty() ? QString() : QStringLiteral(", ")) + key;
    return 0;
}

qint64 to_int64(const QJsonObject &o, const QString &key, QString *outOfRange)
{
    return to_integer<qint64>(o, key, outOfRange);
}

int to_int32(const QJsonObject &o, const QString &key, QString *outOfRange)
{
    return to_integer<int>(o, key, outOfRange);
}

} // namespace

std::pair<QString, bool> root::map(const QString &path) const
{
    const QString p = path.normalized(QString::NormalizationForm_C);
    const QString l = local.normalized(QString::NormalizationForm_C);
    // The folder itself, or a path that continues with "/" after it; a mere
    // text prefix ("/data2" after "/data") is another folder.
    if (!p.startsWith(l) || (p.size() > l.size() && p.at(l.size()) != QLatin1Char('/')))
        return {QString(), false};
    return {remote + p.mid(l.size()), true};
}

std::shared_ptr<root> make_root(QString local, QString remote)
{
    auto r = std::make_shared<root>();
    r->local = strip_trailing_slashes(std::move(local));
    r->remote = strip_trailing_slashes(std::move(remote));
    return r;
}

namespace {

void fill(uploaddata &data, const std::shared_ptr<root> &root, const QFileInfo &file, const file_status &st)
{
    data.localpath = file.absoluteFilePath();
    if (root) {
        const auto mapped = root->map(data.localpath);
        if (mapped.second)
            data.remotepath = mapped.first.normalized(QString::NormalizationForm_C);
    }
    data.created = st.created;
    data.modified = st.modified;
    data.size = st.size;
}

} // namespace

uploaddata::uploaddata(const std::shared_ptr<root> &root, const QFileInfo &file)
{
    fill(*this, root, file, status_of(file));
}

std::shared_ptr<uploaddata> uploaddata::set_tag(tag_t t)
{
    tag = t;
    return shared_from_this();
}

void uploaddata::set_replaces(const QString &md5)
{
    conditional = true;
    replaces = md5.toLower();
}

bool uploaddata::unchanged(const QFileInfo &file) const
{
    const file_status st = status_of(file);
    const qint64 mtime = st.modified;
    if (mtime != modified) {
        YLOG_WARN(logger(), "File modified: new time %1, stored time %2 [%3]", mtime, modified, localpath);
        return false;
    }
    const qint64 now = st.size;
    if (now != size) {
        YLOG_WARN(logger(), "File size changed: new size %1, stored size %2 [%3]", now, size, localpath);
        return false;
    }
    return true;
}

bool uploaddata::unchanged() const
{
    return unchanged(QFileInfo(localpath));
}

QJsonObject uploaddata::to_json() const
{
    QJsonObject o;
    o.insert(QStringLiteral("localpath"), localpath);
    o.insert(QStringLiteral("remotepath"), remotepath);
    o.insert(QStringLiteral("checksum"), checksum);
    o.insert(QStringLiteral("size"), double(size));
    o.insert(QStringLiteral("mod"), double(modified));
    o.insert(QStringLiteral("cre"), double(created));
    o.insert(QStringLiteral("timeout"), timeout);
    o.insert(QStringLiteral("tag"), tag);
    o.insert(QStringLiteral("extraData"), QJsonObject::fromVariantMap(extraData));
    if (conditional)
        o.insert(QStringLiteral("replaces"), replaces);
    return o;
}

std::shared_ptr<uploaddata> uploaddata::from_json(const QJsonObject &o, QString *outOfRange)
{
    auto d = std::make_shared<uploaddata>();
    d->localpath = o.value(QStringLiteral("localpath")).toString();
    d->remotepath = o.value(QStringLiteral("remotepath")).toString();
    d->checksum = o.value(QStringLiteral("checksum")).toString();
    d->size = to_int64(o, QStringLiteral("size"), outOfRange);
    // Times are 64-bit both ways: a file dated after 2038 keeps its time.
    d->modified = to_int64(o, QStringLiteral("mod"), outOfRange);
    d->created = to_int64(o, QStringLiteral("cre"), outOfRange);
    d->timeout = to_int32(o, QStringLiteral("timeout"), outOfRange);
    d->tag = to_int32(o, QStringLiteral("tag"), outOfRange);
    d->extraData = o.value(QStringLiteral("extraData")).toObject().toVariantMap();
    const QJsonValue replaces = o.value(QStringLiteral("replaces"));
    if (replaces.isString())
        d->set_replaces(replaces.toString());
    return d;
}

std::shared_ptr<uploaddata> make_uploaddata(const std::shared_ptr<root> &root, const QString &path)
{
    QString name = path.normalized(QString::NormalizationForm_C);
    file_status st = status_of(name);
    if (!st.exists) {
        name = path.normalized(QString::NormalizationForm_D);
        st = status_of(name);
    }
    auto data = std::make_shared<uploaddata>();
    fill(*data, root, QFileInfo(name), st);
    return data;
}

QString timestamp_text(qint64 seconds)
{
    // localtime_r, not a local QDateTime: that makes the C library look at
    // the zone file again at each conversion, twice per upload. The text
    // and its offset come from one conversion, so they always name the
    // right moment, even while the zone changes.
    const time_t t = time_t(seconds);
    struct tm local {};
    if (!localtime_r(&t, &local))
        return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss+00:00"));
    const long offset = local.tm_gmtoff;
    // Zone offsets stay within a day.
    const int magnitude = int(std::min(offset < 0 ? -offset : offset, 86399L));
    char text[64];
    std::snprintf(text, sizeof(text), "%04lld-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", 1900LL + local.tm_year,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                  magnitude / 3600, (magnitude % 3600) / 60);
    return QString::fromLatin1(text);
}

QByteArray make_allocate_body(const uploaddata &data)
{
    QJsonObject o;
    o.insert(QStringLiteral("path"), data.remotepath);
    o.insert(QStringLiteral("bytes"), double(data.size));
    o.insert(QStringLiteral("md5"), data.checksum);
    o.insert(QStringLiteral("created"), timestamp_text(data.created));
    o.insert(QStringLiteral("modified"), timestamp_text(data.modified));
    // An addition of ours: a service that does not know it uploads as before.
    if (data.conditional)
        o.insert(QStringLiteral("replaces_md5"), data.replaces);
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

uploadrequest::uploadrequest(std::shared_ptr<uploaddata> d)
    : data(std::move(d)), id(g_lastId.fetch_add(1) + 1)
{
}

uploadrequest::uploadrequest() = default;

QString uploadrequest::file_path() const
{
    if (!path.isEmpty())
        return path;
    return data ? data->localpath : QString();
}

QString uploadrequest::checksum() const
{
    return data ? data->checksum : QString();
}

QByteArray uploadrequest::allocate_body() const
{
    return data ? make_allocate_body(*data) : make_allocate_body(uploaddata());
}

void uploadrequest::update_fileinfo(const QFileInfo &file)
{
    if (!data)
        return;
    const file_status st = status_of(file);
    data->size = st.size;
    data->modified = st.modified;
    data->created = st.created;
}

QByteArray uploadrequest::to_blob() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("attempts"), attempts);
    o.insert(QStringLiteral("data"), data ? data->to_json() : uploaddata().to_json());
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

QString uploadrequest::blob_text() const
{
    return QString::fromUtf8(to_blob());
}

std::shared_ptr<uploadrequest> uploadrequest::from_blob(const QByteArray &blob, bool *ok, QString *why)
{
    auto req = std::make_shared<uploadrequest>();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(blob, &parseError);
    const QJsonObject o = doc.object();
    QString outOfRange;
    req->id = to_int32(o, QStringLiteral("id"), &outOfRange);
    req->attempts = to_int32(o, QStringLiteral("attempts"), &outOfRange);
    req->data = uploaddata::from_json(o.value(QStringLiteral("data")).toObject(), &outOfRange);
    const bool request = parseError.error == QJsonParseError::NoError && doc.isObject()
                         && o.value(QStringLiteral("id")).isDouble() && o.value(QStringLiteral("data")).isObject();
    if (ok)
        *ok = request && outOfRange.isEmpty();
    if (why) {
        if (!request)
            *why = QStringLiteral("the stored text is not a request");
        else if (!outOfRange.isEmpty())
            *why = QStringLiteral("the stored request has numbers out of range (%1)").arg(outOfRange);
        else
            why->clear();
    }
    return req;
}

std::shared_ptr<allocation> allocation::from_json(const QByteArray &reply)
{
    const QJsonObject o = QJsonDocument::fromJson(reply).object();
    auto a = std::make_shared<allocation>();
    a->name = o.value(QStringLiteral("name")).toString();
    a->path = o.value(QStringLiteral("path")).toString();
    a->state = o.value(QStringLiteral("state")).toString();
    a->upload_url = o.value(QStringLiteral("upload_url")).toString();
    a->bytes = to_int64(o, QStringLiteral("bytes"), &a->invalid);
    a->resume_pos = to_int64(o, QStringLiteral("resume_pos"), &a->invalid);
    return a;
}

} // namespace yupl
