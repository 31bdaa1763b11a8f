#pragma once

// Incremental readers of the file service's list answers. Each result owns
// its own stream reader and is fed the answer piece by piece as it arrives
// (read); an element split across pieces is read once its last piece is in.
// However the answer is cut into pieces, the result is the same as when it
// is read whole. Answers are read as UTF-8. Reading stops at the first XML
// error (bytes that are not UTF-8, NUL characters, elements nested deeper than
// MaxElementDepth included), keeping what was collected; error() then tells
// it. Reading also stops at the end of the root element: what follows is
// not read. finish() marks the end of the answer, after which an answer
// that stopped short of its end is an error too.
//
// Entries whose names or paths could not be used safely as local paths
// (".", "..", empty parts, backslashes, control characters), and entries
// with a size below 0 or above MaxSize, are refused: they are left out of
// the lists and counts, and refused() says why. Totals stop at the largest
// qint64 instead of overflowing.

#include "yftptypes.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <set>
#include <vector>

class QStringRef;
class QXmlStreamReader;

namespace Yftp {

namespace xml {
class Driver;
}

// Shared reader state of the list results.
class ListReader
{
public:
    ListReader();
    virtual ~ListReader();
    ListReader(const ListReader &) = delete;
    ListReader &operator=(const ListReader &) = delete;

    // Feeds the next piece of the answer and reads every token now complete.
    void read(const QByteArray &piece);
    // No more pieces will come.
    void finish();
    // Error::XmlError with the reader's text after a malformed answer (or,
    // after finish(), one that ended early); code 0 otherwise.
    Error error() const { return m_error; }
    bool atEnd() const { return m_ended; }
    const std::vector<Error> &refused() const { return m_refused; }

protected:
    virtual void token(const QXmlStreamReader &reader) = 0;
    void refuse(const Error &error) { m_refused.push_back(error); }
    // Stops reading with this error.
    void fail(const Error &error) { m_error = error; }

private:
    void feed(const QByteArray &bytes);

    std::unique_ptr<QXmlStreamReader> m_reader;
    QByteArray m_pending; // what came after the last '>' so far
    int m_depth = 0;      // elements open
    Error m_error;
    bool m_ended = false;
    std::vector<Error> m_refused;
};

// The "file" entries of an answer, e.g. the incomplete files of an account.
class FileList : public ListReader
{
public:
    FileList();
    ~FileList() override;
    std::shared_ptr<std::vector<File>> files() const { return m_files; }

protected:
    void token(const QXmlStreamReader &reader) override;

private:
    std::shared_ptr<std::vector<File>> m_files;
    std::unique_ptr<xml::Driver> m_file;
};

// The "sharedFolder" entries of a share list. Their local paths are relative
// ("/a/b") until the sync engine puts its root in front (prependPath).
class SharedFolderList : public ListReader
{
public:
    explicit SharedFolderList(const QString &userName = QString());
    ~SharedFolderList() override;
    void setUserName(const QString &userName) { m_userName = userName; }
    std::shared_ptr<std::vector<SharedFolderInfo>> folders() const { return m_folders; }

protected:
    void token(const QXmlStreamReader &reader) override;

private:
    QString m_userName;
    std::shared_ptr<std::vector<SharedFolderInfo>> m_folders;
    std::unique_ptr<xml::Driver> m_folder;
};

// What a recursive "list" answer holds.
struct ModeListData
{
    std::vector<File> files; // each with its full path
    std::vector<ModeListFolder> folders;
    int fileCount = 0;
    qint64 fileBytes = 0;
    int folderCount = 0;
    int deletedFileCount = 0;
    qint64 deletedFileBytes = 0;
    int deletedFolderCount = 0;
    int expectedFiles = -1; // -1 until the answer's totals are known
    int expectedFolders = -1;
};

// The recursive folder listing (mode "list"). Only files whose current
// revision is "COMPLETED" are kept.
class ModeListResult : public ListReader
{
public:
    using PathTranslation = std::function<void(QString &path, const QString &user)>;

    ModeListResult();
    ~ModeListResult() override;

    void setUserName(const QString &userName) { m_userName = userName; }
    QString userName() const { return m_userName; }
    // Called for every folder path, in the order added, before the folder is stored.
    void addPathTranslation(PathTranslation translation) { m_translations.push_back(std::move(translation)); }
    void setExpected(int files, int folders);
    // The files and folders read match the expected totals.
    bool isComplete() const;

    std::shared_ptr<ModeListData> data() const { return m_data; }

protected:
    void token(const QXmlStreamReader &reader) override;

private:
    void folderPath(const QString &text);
    void fileRead(File file);

    std::shared_ptr<ModeListData> m_data;
    QString m_userName;
    std::vector<PathTranslation> m_translations;
    int m_element = 0; // the element last opened, emptied at every end tag
    ModeListFolder m_folder;
    bool m_folderRefused = false;
    QString m_text;
    std::unique_ptr<xml::Driver> m_file;
};

// One file of the compact streamed listing.
struct ModeListStreamEntry
{
    QString path;
    QString md5;
    qint64 size = -1;
    int cr = -1;
    qint64 modified = 0; // seconds since 1970; 0 when the answer gave none
    qint64 created = 0;
};

struct ModeListStreamData
{
    std::vector<ModeListStreamEntry> entries;
    std::set<QString> folders;
    int folderCount = 0;
    int fileCount = 0;
    qint64 totalSize = 0;
    int expectedFiles = 0; // from the answer's "stats"
    int expectedFolders = 0;
};

// The compact streamed listing.
class ModeListStreamResult : public ListReader
{
public:
    ModeListStreamResult();
    // Each file's path begins with filePathPrefix (the folders keep theirs
    // as listed): a caller that keeps the files under a longer path has it
    // made at once, at its exact size.
    explicit ModeListStreamResult(const QString &filePathPrefix);
    ~ModeListStreamResult() override;
    std::shared_ptr<ModeListStreamData> data() const { return m_data; }

protected:
    void token(const QXmlStreamReader &reader) override;

private:
    void text(int element, const QStringRef &text);
    void addFolder(const QString &path);

    std::shared_ptr<ModeListStreamData> m_data;
    std::vector<int> m_open; // the open elements, by name id
    bool m_inFile = false;
    bool m_inStats = false;
    bool m_entryRefused = false;
    ModeListStreamEntry m_entry;
    QString m_filePathPrefix;
    bool m_entryPrefixed = false; // m_entry.path begins with the prefix already
    QString m_lastFolder; // the folder added last
    QString m_text;
    int m_textElement = 0;
};

} // namespace Yftp
