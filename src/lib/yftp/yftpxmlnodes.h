#pragma once

// Token-driven builders behind the XML readers. Each builder is fed the
// reader's current token, one at a time, and keeps its state between tokens,
// so the same code reads a whole body (yftpxml.cpp) and an answer that
// arrives in pieces (yftplists.cpp). Internal to the file-service client.

#include "yftptypes.h"

#include <QXmlStreamReader>

#include <memory>
#include <vector>

namespace Yftp {
namespace xml {

class Node
{
public:
    virtual ~Node() = default;
    // Takes the current token. A builder that meets a nested element sets
    // child; the child is then fed the same token. Returns true once the
    // builder's element has ended (its end tag was the token fed).
    virtual bool feed(const QXmlStreamReader &r, std::unique_ptr<Node> &child) = 0;
    // A child builder has ended.
    virtual void adopt(Node &) {}

    // The first value of this element (or of one nested in it) that could
    // not be taken, such as a size below zero; code 0 when there was none.
    Error fault;
};

// Feeds tokens to a root builder and the nested builders it opens.
// The service never sends a document type declaration; one in an answer is
// refused, so that no declared entity or default can change what is read.
Error refusedDtd();

class Driver
{
public:
    explicit Driver(std::unique_ptr<Node> root);
    // Feeds the reader's current token; true when the root element has ended.
    // Once error() is set the driver takes no more tokens.
    bool feed(const QXmlStreamReader &r);
    Node &root() { return *m_stack.front(); }
    // Error::XmlError once the elements were nested deeper than MaxElementDepth
    // or a document type declaration came.
    const Error &error() const { return m_error; }

private:
    std::vector<std::unique_ptr<Node>> m_stack;
    Error m_error;
};

// The text of a field element: opened by its start tag, filled by the
// character data that follows (in as many pieces as it comes), committed by
// the next token that is not character data.
class TextCapture
{
public:
    void expect(int field, bool emptyCounts = false)
    {
        m_field = field;
        m_emptyCounts = emptyCounts;
        m_seen = false;
        m_text.resize(0); // keeps the buffer: the text is handed out by reference
    }
    bool active() const { return m_field != 0; }
    // True when the token was taken as text; otherwise the open field (if
    // any) is committed and the caller handles the token.
    template<class Apply>
    bool take(const QXmlStreamReader &r, Apply &&apply)
    {
        if (!m_field)
            return false;
        if (r.isCharacters()) {
            m_text += r.text();
            m_seen = true;
            return true;
        }
        commit(apply);
        return false;
    }
    template<class Apply>
    void commit(Apply &&apply)
    {
        const int field = m_field;
        m_field = 0;
        if (field && (m_seen || m_emptyCounts))
            apply(field, QStringRef(&m_text));
    }

private:
    int m_field = 0;
    bool m_emptyCounts = false;
    bool m_seen = false;
    QString m_text;
};

// Value conversions shared by the readers.
qint64 toInt64(const QStringRef &text);
// A size or offset: a number from 0 to MaxSize. Anything else reads as 0;
// a number out of that range also sets fault (when not set yet).
qint64 toSize(const QStringRef &text, Error &fault);
int toInt(const QStringRef &text);
bool toBool(const QStringRef &text); // exactly "true"
QDateTime toServiceTime(const QStringRef &text);

// Builders of the element values.
template<class T>
class ValueNode : public Node
{
public:
    T value;
};

std::unique_ptr<ValueNode<Chunk>> chunkNode();
std::unique_ptr<ValueNode<Revision>> revisionNode();
std::unique_ptr<ValueNode<File>> fileNode();
std::unique_ptr<ValueNode<Folder>> folderNode();
std::unique_ptr<ValueNode<Mountpoint>> mountpointNode();
std::unique_ptr<ValueNode<Device>> deviceNode();
std::unique_ptr<ValueNode<User>> userNode();
std::unique_ptr<ValueNode<ErrorDocument>> errorDocumentNode();
std::unique_ptr<ValueNode<ChannelFile>> channelFileNode();
std::unique_ptr<ValueNode<Channel>> channelNode();

// One "sharedFolder" element; refusal is set when its path cannot be used locally.
class SharedFolderNode : public ValueNode<SharedFolderInfo>
{
public:
    SharedFolderNode(const QString &localRoot, const QString &user);
    bool feed(const QXmlStreamReader &r, std::unique_ptr<Node> &child) override;
    Error refusal;

private:
    QString m_localRoot;
    QString m_user;
    TextCapture m_text;
};

} // namespace xml
} // namespace Yftp
