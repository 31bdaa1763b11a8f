/*
 * Lets one occurrence per interval through and counts the others, handing that count to the next
 * one let through.
 */
#include "logthrottle.h"

#include "clock.h"

bool LogThrottle::pass(int *heldBack)
{
    const qint64 now = yclock::steadyMs();
    // Until m_logged is set there is no last time to measure from, so the first occurrence passes.
    if (m_logged && now - m_lastMs < m_intervalMs) {
        ++m_heldBack;
        return false;
    }
    if (heldBack)
        *heldBack = m_heldBack;
    m_heldBack = 0;
    m_logged = true;
    m_lastMs = now;
    return true;
}
