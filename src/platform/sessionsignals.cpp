/*
 * Turns termination signals into a Qt signal through a pipe: the handler writes one byte, the
 * notifier wakes the event loop, and readSignal emits sessionEnding once per byte. The pipe and
 * the previous handlers are process-wide, so g_active lets one object at a time own them; another
 * one stays uninstalled.
 */
#include "sessionsignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_active{false};
struct sigaction g_previousTerm;
struct sigaction g_previousHup;
struct sigaction g_previousInt;

extern "C" void onSessionSignal(int number)
{
    // The interrupted code may be about to look at errno, so a failed write must not change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    if (g_pipe[1] >= 0) {
        // A full pipe already holds a pending report; nothing more is needed.
        [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    }
    errno = saved;
}

} // namespace

SessionSignals::SessionSignals(QObject *parent) : QObject(parent)
{
    bool expected = false;
    if (!g_active.compare_exchange_strong(expected, true))
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_active = false;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SessionSignals::readSignal);

    // The pipe and notifier come first, so that the earliest signal already has somewhere to go.
    struct sigaction action = {};
    action.sa_handler = onSessionSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &g_previousTerm);
    ::sigaction(SIGHUP, &action, &g_previousHup);
    ::sigaction(SIGINT, &action, &g_previousInt);
    m_installed = true;
}

// Handlers go back before the pipe closes, or a late signal could write to a closed descriptor.
// g_active is released last, once the shared state is free for a new owner.
SessionSignals::~SessionSignals()
{
    if (!m_installed)
        return;
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGHUP, &g_previousHup, nullptr);
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_active = false;
}

void SessionSignals::readSignal()
{
    unsigned char byte = 0;
    // The pipe is non-blocking, so the loop ends when it is empty.
    while (::read(g_pipe[0], &byte, 1) == 1)
        emit sessionEnding(byte);
}

} // namespace platform
