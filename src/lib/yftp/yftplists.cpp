#include "yftplists.h"

#include "yftpxml.h"
#include "yftpxmlnodes.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>
#include <limits>

namespace Yftp {

// ---------------------------------------------------------------- ListReader

ListReader::ListReader()
    : m_reader(std::make_unique<QXmlStreamReader>())
{
    // Answers are read as UTF-8, whatever encoding they declare: a text
    // added first fixes the reader's encoding, and the bytes that follow go
    // in as they are (they are checked to be UTF-8 before).
    m_reader->addData(QString());
}

ListReader::~ListReader() = default;

namespace {

// The offset of the first byte that does not belong to well-formed UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included) or is
// a NUL, which no XML document holds and which the stream reader takes for
// the end of its data; -1 when there is none.
int firstUnreadable(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const int size = bytes.size();
    int i = 0;
    while (i < size) {
        // Eight bytes at a time while they are ASCII without a NUL (nearly
        // all of a listing): none has its top bit set, and none is zero.
        while (i + 8 <= size) {
            quint64 word;
            std::memcpy(&word, p + i, sizeof word);
            constexpr quint64 Ones = 0x0101010101010101ULL;
            constexpr quint64 Tops = 0x8080808080808080ULL;
            if ((word & Tops) != 0 || ((word - Ones) & ~word & Tops) != 0)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        const unsigned char c = p[i];
        if (c == 0)
            return i;
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        unsigned char low = 0x80, high = 0xbf; // range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            if (c == 0xe0)
                low = 0xa0; // overlong
            else if (c == 0xed)
                high = 0x9f; // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            if (c == 0xf0)
                low = 0x90; // overlong
            else if (c == 0xf4)
                high = 0x8f; // above U+10FFFF
        } else {
            return i;
        }
        if (i + extra >= size)
            return i;
        if (p[i + 1] < low || p[i + 1] > high)
            return i;
        for (int k = 2; k <= extra; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xbf)
                return i;
        }
        i += extra + 1;
    }
    return -1;
}

} // namespace

void ListReader::read(const QByteArray &piece)
{
    if (m_error.isError() || m_ended)
        return;
    // The stream reader does not read a document cut into pieces quite as it
    // reads it whole: a "]]>" cut in two passes unnoticed, and an encoding
    // error drops the whole piece it is in. So it only ever gets the answer
    // up to the end of a markup ('>'), where neither can be cut.
    // Only the new piece is searched: a long text without markup costs no more
    // than reading it once.
    const int cut = piece.lastIndexOf('>') + 1;
    if (cut == 0) {
        m_pending += piece;
        return;
    }
    const QByteArray ready = m_pending + piece.left(cut);
    m_pending = piece.mid(cut);
    feed(ready);
}

void ListReader::feed(const QByteArray &bytes)
{
    const int invalid = firstUnreadable(bytes);
    // Up to the last '>' before bytes that cannot be read: the same text,
    // whichever pieces they came in.
    const int usable = invalid < 0 ? bytes.size() : invalid == 0 ? 0 : bytes.lastIndexOf('>', invalid - 1) + 1;
    if (usable > 0)
        m_reader->addData(usable == bytes.size() ? bytes : bytes.left(usable));
    // Every pass consumes one token of the data added so far.
    for (;;) {
        const QXmlStreamReader::TokenType type = m_reader->readNext();
        if (m_reader->hasError()) {
            // The rest of a token that is cut off comes with the next piece.
            if (m_reader->error() != QXmlStreamReader::PrematureEndOfDocumentError)
                m_error = Error(Error::XmlError, m_reader->errorString());
            break;
        }
        if (type == QXmlStreamReader::DTD) {
            m_error = xml::refusedDtd();
            return;
        }
        token(*m_reader);
        if (m_error.isError())
            return;
        if (type == QXmlStreamReader::StartElement) {
            ++m_depth;
        } else if (type == QXmlStreamReader::EndDocument
                   || (type == QXmlStreamReader::EndElement && --m_depth == 0)) {
            m_ended = true;
            return;
        }
    }
    if (invalid >= 0 && !m_error.isError())
        m_error = Error(Error::XmlError, bytes.at(invalid) == '\0'
                                             ? QStringLiteral("Encountered a NUL character.")
                                             : QStringLiteral("Encountered incorrectly encoded content."));
}

void ListReader::finish()
{
    if (m_error.isError() || m_ended)
        return;
    if (!m_pending.isEmpty()) {
        feed(m_pending);
        m_pending.clear();
        if (m_error.isError() || m_ended)
            return;
    }
    m_error = Error(Error::XmlError, m_reader->hasError() ? m_reader->errorString()
                                                          : QStringLiteral("Premature end of document."));
}

// ---------------------------------------------------------------- FileList

FileList::FileList()
    : m_files(std::make_shared<std::vector<File>>())
{
}

FileList::~FileList() = default;

void FileList::token(const QXmlStreamReader &r)
{
    if (!m_file) {
        if (!r.isStartElement() || r.name() != QLatin1String("file"))
            return;
        m_file = std::make_unique<xml::Driver>(xml::fileNode());
    }
    const bool ended = m_file->feed(r);
    if (m_file->error().isError()) {
        fail(m_file->error());
        return;
    }
    if (!ended)
        return;
    auto &node = static_cast<xml::ValueNode<File> &>(m_file->root());
    File file = std::move(node.value);
    const Error fault = node.fault;
    m_file.reset();
    Error check = fault.isError() ? fault : checkRelativeServicePath(fullPath(file));
    if (!check.isError() && (file.name.isEmpty() || file.name.contains(QLatin1Char('/'))))
        check = Error(Error::InvalidRequest, QStringLiteral("Refused file name from the service: \"%1\"").arg(file.name));
    if (check.isError()) {
        refuse(check);
        return;
    }
    m_files->push_back(std::move(file));
}

// ---------------------------------------------------------------- SharedFolderList

SharedFolderList::SharedFolderList(const QString &userName)
    : m_userName(userName), m_folders(std::make_shared<std::vector<SharedFolderInfo>>())
{
}

SharedFolderList::~SharedFolderList() = default;

void SharedFolderList::token(const QXmlStreamReader &r)
{
    if (!m_folder) {
        if (!r.isStartElement() || r.name() != QLatin1String("sharedFolder"))
            return;
        m_folder = std::make_unique<xml::Driver>(std::make_unique<xml::SharedFolderNode>(QString(), m_userName));
    }
    if (m_folder->feed(r)) {
        auto &node = static_cast<xml::SharedFolderNode &>(m_folder->root());
        if (node.refusal.isError())
            refuse(node.refusal);
        else
            m_folders->push_back(std::move(node.value));
        m_folder.reset();
    }
}

// ---------------------------------------------------------------- ModeListResult

namespace {

enum ListElement { OtherElement = 0, FolderElement, FileElement, PathElement };

// Adds a size (0 to MaxSize) to a total; the total stops at the largest qint64.
void addSize(qint64 &total, qint64 size)
{
    if (size <= 0)
        return;
    if (total > std::numeric_limits<qint64>::max() - size)
        total = std::numeric_limits<qint64>::max();
    else
        total += size;
}

} // namespace

ModeListResult::ModeListResult()
    : m_data(std::make_shared<ModeListData>())
{
}

ModeListResult::~ModeListResult() = default;

void ModeListResult::setExpected(int files, int folders)
{
    m_data->expectedFiles = files;
    m_data->expectedFolders = folders;
}

bool ModeListResult::isComplete() const
{
    const int files = m_data->fileCount + m_data->deletedFileCount;
    const int folders = m_data->folderCount + m_data->deletedFolderCount;
    return files == m_data->expectedFiles && folders == m_data->expectedFolders;
}

void ModeListResult::token(const QXmlStreamReader &r)
{
    if (m_file) {
        const bool ended = m_file->feed(r);
        if (m_file->error().isError()) {
            fail(m_file->error());
        } else if (ended) {
            auto &node = static_cast<xml::ValueNode<File> &>(m_file->root());
            if (node.fault.isError())
                refuse(node.fault);
            else
                fileRead(std::move(node.value));
            m_file.reset();
        }
        return;
    }
    if (r.isCharacters()) {
        if (m_element == PathElement)
            m_text += r.text();
        return;
    }
    if (!m_text.isNull()) {
        folderPath(m_text);
        m_text = QString();
    }
    if (r.isStartElement()) {
        const QStringRef name = r.name();
        if (name == QLatin1String("folder")) {
            m_element = FolderElement;
            const QXmlStreamAttributes a = r.attributes();
            m_folder.name = a.value(QLatin1String("name")).toString();
            m_folder.deleted = !a.value(QLatin1String("deleted")).isEmpty();
            m_folderRefused = false;
        } else if (name == QLatin1String("file")) {
            m_element = FileElement;
            m_file = std::make_unique<xml::Driver>(xml::fileNode());
            m_file->feed(r);
        } else if (name == QLatin1String("path")) {
            m_element = PathElement;
            m_text = QLatin1String(""); // not null: an open path, even if it stays empty
        } else {
            m_element = OtherElement;
        }
    } else if (r.isEndElement()) {
        m_element = OtherElement;
    }
}

void ModeListResult::folderPath(const QString &text)
{
    // An empty path element gives no folder.
    if (text.isEmpty())
        return;
    m_folder.path = text + QLatin1Char('/') + m_folder.name;
    for (const PathTranslation &translate : m_translations)
        translate(m_folder.path, m_userName);
    const Error check = checkRelativeServicePath(m_folder.path);
    m_folderRefused = check.isError();
    if (m_folderRefused) {
        refuse(check);
        return;
    }
    m_data->folders.push_back(m_folder);
    if (m_folder.deleted)
        ++m_data->deletedFolderCount;
    else
        ++m_data->folderCount;
}

void ModeListResult::fileRead(File file)
{
    file.path = m_folder.path + QLatin1Char('/') + file.name;
    if (m_folderRefused) {
        refuse(Error(Error::InvalidRequest, QStringLiteral("Refused file in a refused folder: %1").arg(file.name)));
        return;
    }
    const Error check = checkRelativeServicePath(file.path);
    if (check.isError() || file.name.contains(QLatin1Char('/'))) {
        refuse(check.isError() ? check
                               : Error(Error::InvalidRequest,
                                       QStringLiteral("Refused file name with a slash from the service: %1").arg(file.name)));
        return;
    }
    const auto current = std::find_if(file.revisions.cbegin(), file.revisions.cend(),
                                      [](const Revision &r) { return r.current; });
    if (current == file.revisions.cend() || current->state != QLatin1String("COMPLETED"))
        return;
    if (file.deleted) {
        ++m_data->deletedFileCount;
        addSize(m_data->deletedFileBytes, current->size);
    } else {
        ++m_data->fileCount;
        addSize(m_data->fileBytes, current->size);
    }
    m_data->files.push_back(std::move(file));
}

// ---------------------------------------------------------------- ModeListStreamResult

namespace {

enum StreamElement {
    SOther = 0, SFile, SStats, SPath, SFilename, SCr, SSize, SMd5, SCreated, SModified, SFiles, SFolders
};

int streamElement(const QStringRef &name)
{
    // Measured once: a listing names an element of these for every token.
    static const struct { QLatin1String name; int id; } names[] = {
        {QLatin1String("file"), SFile}, {QLatin1String("path"), SPath}, {QLatin1String("filename"), SFilename},
        {QLatin1String("size"), SSize}, {QLatin1String("md5"), SMd5}, {QLatin1String("cr"), SCr},
        {QLatin1String("modified"), SModified}, {QLatin1String("created"), SCreated},
        {QLatin1String("stats"), SStats}, {QLatin1String("files"), SFiles}, {QLatin1String("folders"), SFolders},
    };
    for (const auto &n : names) {
        if (name.size() == n.name.size() && name == n.name)
            return n.id;
    }
    return SOther;
}

// The value of the decimal digits at t[from, from + count); -1 when one is
// not a digit.
int decimal(const QStringRef &t, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const ushort c = t.at(i).unicode();
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

qint64 isoSeconds(const QStringRef &t)
{
    // The form every listed file carries, yyyy-MM-ddTHH:mm:ssZ, read in place:
    // a listing holds two per file.
    if (t.size() == 20 && t.at(4) == QLatin1Char('-') && t.at(7) == QLatin1Char('-') && t.at(10) == QLatin1Char('T')
        && t.at(13) == QLatin1Char(':') && t.at(16) == QLatin1Char(':') && t.at(19) == QLatin1Char('Z')) {
        const int year = decimal(t, 0, 4);
        const int month = decimal(t, 5, 2);
        const int day = decimal(t, 8, 2);
        const int hour = decimal(t, 11, 2);
        const int minute = decimal(t, 14, 2);
        const int second = decimal(t, 17, 2);
        if (year > 0 && month >= 0 && day >= 0 && QDate::isValid(year, month, day)
            && hour >= 0 && minute >= 0 && second >= 0 && QTime::isValid(hour, minute, second)) {
            constexpr qint64 UnixEpochJulianDay = 2440588;
            return (QDate(year, month, day).toJulianDay() - UnixEpochJulianDay) * 86400 + hour * 3600 + minute * 60
                   + second;
        }
    }
    // The same form with the service's '-' before the 'T', through its reader.
    if (t.size() == 20 && t.at(10) == QLatin1Char('T') && t.at(19) == QLatin1Char('Z')) {
        QString service = t.toString();
        service.insert(10, QLatin1Char('-'));
        const QDateTime fast = xml::toServiceTime(QStringRef(&service));
        if (fast.isValid())
            return fast.toSecsSinceEpoch();
    }
    const QDateTime parsed = QDateTime::fromString(t.toString(), Qt::ISODate);
    return parsed.isValid() ? parsed.toSecsSinceEpoch() : 0;
}

// A text of its own, of its exact size. A reference over all of the
// reader's text buffer would hand out that buffer itself, grown for longer
// texts, and a listing keeps a hundred thousand of these.
QString ownCopy(const QStringRef &t)
{
    return QString(t.unicode(), t.size());
}

} // namespace

ModeListStreamResult::ModeListStreamResult()
    : m_data(std::make_shared<ModeListStreamData>())
{
}

ModeListStreamResult::ModeListStreamResult(const QString &filePathPrefix)
    : m_data(std::make_shared<ModeListStreamData>()), m_filePathPrefix(filePathPrefix)
{
}

ModeListStreamResult::~ModeListStreamResult() = default;

void ModeListStreamResult::token(const QXmlStreamReader &r)
{
    if (r.isCharacters()) {
        if (!m_open.empty()) {
            m_textElement = m_open.back();
            m_text += r.text();
        }
        return;
    }
    if (!m_text.isEmpty()) {
        text(m_textElement, QStringRef(&m_text));
        m_text.resize(0); // keeps the buffer
    }
    if (r.isStartElement()) {
        if (m_open.size() >= size_t(MaxElementDepth)) {
            fail(Error(Error::XmlError, QStringLiteral("Elements nested deeper than %1 levels").arg(MaxElementDepth)));
            return;
        }
        const int id = streamElement(r.name());
        m_open.push_back(id);
        if (id == SFile) {
            m_inFile = true;
            m_entryRefused = false;
            m_entryPrefixed = false;
            m_entry = ModeListStreamEntry();
        } else if (id == SStats) {
            m_inStats = true;
        }
    } else if (r.isEndElement() && !m_open.empty()) {
        const int id = m_open.back();
        if (id == SFile) {
            // A file element closed inside another one has ended the entry
            // already: the outer end adds none.
            if (m_inFile && !m_entryRefused) {
                if (!m_entryPrefixed && !m_filePathPrefix.isEmpty())
                    m_entry.path.prepend(m_filePathPrefix);
                ++m_data->fileCount;
                addSize(m_data->totalSize, m_entry.size); // -1: no size given
                m_data->entries.push_back(std::move(m_entry));
            }
            m_inFile = false;
        } else if (id == SStats) {
            m_inStats = false;
        }
        m_open.pop_back();
    }
}

void ModeListStreamResult::addFolder(const QString &path)
{
    // The files of a folder come one after another: each names the folder
    // the one before it named.
    if (!m_lastFolder.isNull() && path == m_lastFolder)
        return;
    if (m_data->folders.insert(path).second)
        ++m_data->folderCount;
    m_lastFolder = path;
}

void ModeListStreamResult::text(int element, const QStringRef &t)
{
    switch (element) {
    case SPath: {
        // The files of a folder come one after another, each naming the
        // folder the one before it named: that text was checked and kept.
        if (m_inFile && !m_lastFolder.isNull() && t == m_lastFolder) {
            m_entry.path = m_lastFolder;
            m_entryPrefixed = false;
            break;
        }
        const QString path = ownCopy(t);
        const Error check = checkRelativeServicePath(path);
        if (check.isError()) {
            refuse(check);
            if (m_inFile)
                m_entryRefused = true;
            return;
        }
        if (m_inFile) {
            m_entry.path = path;
            m_entryPrefixed = false;
        }
        addFolder(path);
        break;
    }
    case SFilename:
        if (m_inFile) {
            const QStringView name(t.unicode(), t.size());
            Error check = checkRelativeServicePath(name);
            if (!check.isError() && name.contains(QLatin1Char('/')))
                check = Error(Error::InvalidRequest,
                              QStringLiteral("Refused file name with a slash from the service: %1").arg(name));
            if (check.isError()) {
                refuse(check);
                m_entryRefused = true;
                return;
            }
            // Made at its exact size, in one piece, with the prefix.
            const int prefix = m_entryPrefixed ? 0 : m_filePathPrefix.size();
            QString joined;
            joined.reserve(prefix + m_entry.path.size() + 1 + int(name.size()));
            joined.append(m_filePathPrefix.constData(), prefix);
            joined += m_entry.path;
            joined += QLatin1Char('/');
            joined += name;
            m_entry.path = std::move(joined);
            m_entryPrefixed = true;
        }
        break;
    case SCr: m_entry.cr = xml::toInt(t); break;
    case SSize: {
        Error fault;
        m_entry.size = xml::toSize(t, fault);
        if (fault.isError() && m_inFile && !m_entryRefused) {
            refuse(fault);
            m_entryRefused = true;
        }
        break;
    }
    case SMd5: m_entry.md5 = ownCopy(t); break;
    case SCreated: m_entry.created = isoSeconds(t); break;
    case SModified: m_entry.modified = isoSeconds(t); break;
    case SFiles:
        if (m_inStats)
            m_data->expectedFiles = xml::toInt(t);
        break;
    case SFolders:
        if (m_inStats)
            m_data->expectedFolders = xml::toInt(t);
        break;
    }
}

} // namespace Yftp
