#pragma once

#include "error.h"

#include <QString>

class PublishSubscribe;

// Polymorphic payload of a bus message. Each manager derives its own content
// type, which carries a kind number and the payload after the Error.
class MessageContent
{
public:
    explicit MessageContent(const Error &error = Error()) : m_error(error) {}
    virtual ~MessageContent() = default;

    // Whether the payload carries anything; each subclass answers from its fields.
    virtual bool hasContent() const = 0;

    Error error() const { return m_error; }
    void setError(const Error &error) { m_error = error; }

protected:
    Error m_error;

private:
    MessageContent(const MessageContent &) = delete;
    MessageContent &operator=(const MessageContent &) = delete;
};

// The envelope of one bus message. The publisher makes it with new; once
// PublishSubscribe::publish accepted it, the bus owns it and its content.
class Message
{
public:
    enum Type {
        None = 0,
        MountpointMessage = 1,
        ScanManager = 2,
        Downloader = 3,
        NetworkManager = 4,
        SyncManager = 5,
        Task = 6,
        TaskManager = 7,
        ExceptionManager = 8,
        UploadError = 9,
        ShellManager = 10,
        JobManager = 11,
    };

    Message() = default;
    Message(int type, MessageContent *content) : content(content), type(type) {}
    ~Message() { delete content; }

    int id = 0;                          // set by the bus when delivered
    MessageContent *content = nullptr;   // owned by the envelope
    PublishSubscribe *sender = nullptr;  // set by publish
    int type = None;

private:
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
};

// The name text of a message type, for log lines ("Message::None" for any
// value without a name of its own, TaskManager included).
QString message_type_name(int type);
