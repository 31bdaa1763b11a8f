#pragma once

// Readers of the file service's XML answers into the values of yftptypes.h.
//
// Each element reader takes a stream reader positioned on the element's start
// tag (or anywhere before it, such as the start of the document), consumes
// tokens up to and including the element's end tag and leaves the reader
// there, so that a list reader can go on with the next token. Missing
// elements leave defaults, unknown ones are passed over. On a malformed or
// truncated document the value keeps what was read, a debug line names the
// reader, and *error (when given) becomes Error::XmlError with the reader's
// text. A well-formed document with a size out of range (see MaxSize) reads
// that size as 0 and sets *error to Error::InvalidRequest.

#include "yftptypes.h"

#include <QByteArray>
#include <QXmlStreamReader>

namespace Yftp {

// The deepest nesting of elements a reader follows (a folder tree far deeper
// than any real one). A deeper answer stops with Error::XmlError, so that
// neither reading nor the nested values it builds can exhaust the stack.
constexpr int MaxElementDepth = 1000;
// The largest size or offset taken from an answer (1 PiB). Sizes below 0 or
// above it are refused.
constexpr qint64 MaxSize = qint64(1) << 50;

Chunk readChunk(QXmlStreamReader &reader, Error *error = nullptr);
Revision readRevision(QXmlStreamReader &reader, Error *error = nullptr);
File readFile(QXmlStreamReader &reader, Error *error = nullptr);
Folder readFolder(QXmlStreamReader &reader, Error *error = nullptr);
Mountpoint readMountpoint(QXmlStreamReader &reader, Error *error = nullptr);
Device readDevice(QXmlStreamReader &reader, Error *error = nullptr);
User readUser(QXmlStreamReader &reader, Error *error = nullptr);
ChannelFile readChannelFile(QXmlStreamReader &reader, Error *error = nullptr);

// Whole-document readers.
Channel readChannel(QXmlStreamReader &reader, Error *error = nullptr);
YShareFolderStartRequest readShareFolderStart(QXmlStreamReader &reader);
// A body that is not an error document gives code 0 and empty texts; a
// broken one code 0, reason "client-xml-parse-error" and the reader's text.
ErrorDocument readErrorDocument(QXmlStreamReader &reader);

// One "sharedFolder" element. The remote path is moved into user's sync area
// (syncAreaPath) and the local path is localRoot + "/" + the path's parts
// from the fifth on. A path whose local part is not a safe relative path is
// refused: *refusal (when given) says why, and the local path stays empty.
SharedFolderInfo readSharedFolder(QXmlStreamReader &reader, const QString &localRoot, const QString &user,
                                  Error *refusal = nullptr);
// The same without a local root: the local path is "/" + the path's parts
// from the fifth on, completed later with prependPath.
SharedFolderInfo readSharedFolder(QXmlStreamReader &reader, const QString &user, Error *refusal = nullptr);

// Convenience: reads the first such element of a whole body.
User readUser(const QByteArray &body, Error *error = nullptr);
File readFile(const QByteArray &body, Error *error = nullptr);
Folder readFolder(const QByteArray &body, Error *error = nullptr);
Device readDevice(const QByteArray &body, Error *error = nullptr);
Channel readChannel(const QByteArray &body, Error *error = nullptr);
ErrorDocument readErrorDocument(const QByteArray &body);

// A service time such as "2016-03-01-T10:20:30Z", read as UTC; anything else
// gives an invalid date-time.
QDateTime parseServiceTime(const QString &text);

// Assigns only while target is still empty, so that the first of repeated
// elements wins.
void setIfEmpty(QString &target, const QString &value);

// The sync-area rule: when the second "/" part of path (the owner) differs
// from user, every "/<owner>/Yelvo/Sync" in path becomes "/<user>/Yelvo/Sync".
void syncAreaPath(QString &path, const QString &user);

// True when a share operation reports a confirmed removal ("delete" /
// "SUCCESS", any letter case).
bool isDeleteSuccess(const SharedFolderInfo &info);

} // namespace Yftp
