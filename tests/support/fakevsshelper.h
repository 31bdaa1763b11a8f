#pragma once

// A stand-in for the shadow-copy helper process: a ZeroMQ server on
// 127.0.0.1 that answers the hello and work requests of the client the way
// the helper does, or stays silent, or answers wrongly. It runs on a thread
// of its own; configure it before start().

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <thread>

class FakeVssHelper
{
public:
    enum Hello { AnswerHello, WrongHello, SilentHello };

    FakeVssHelper() = default;
    ~FakeVssHelper();

    // Binds to port (0: a free port chosen by the system). False when it cannot.
    bool start(int port = 0);
    void stop();
    int port() const { return m_port; }

    Hello hello = AnswerHello;
    // Frames sent after a work request; empty: no answer at all.
    QList<QByteArray> status{QByteArray("MSG_HELLOWORK_RESPONSE_SUCCESS")};
    // Changes status while the helper runs.
    void setStatus(const QList<QByteArray> &frames);
    // Copies the source into the folder of the work request before answering.
    bool makeCopy = true;
    // Bytes appended to the copy (a copy of the wrong size).
    QByteArray extraBytes;

    int hellos() const { return m_hellos; }
    QList<QByteArray> workBodies() const;
    QByteArray lastIdentity() const;

private:
    void run();

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_hellos{0};
    int m_port = 0;
    void *m_context = nullptr;
    void *m_socket = nullptr;
    mutable QMutex m_mutex;
    QList<QByteArray> m_bodies;
    QByteArray m_identity;
};
