#pragma once

#include <QtGlobal>

// Keeps a warning that outside peers can trigger at will (a refused
// connection, say) from flooding the log: at most one line per interval is
// let through, and that line can tell how many were held back since the last.
// Time comes from the steady clock of yclock. Not thread-safe: one per thread.
class LogThrottle
{
public:
    explicit LogThrottle(qint64 intervalMs = 10000) : m_intervalMs(intervalMs) {}

    // True when this occurrence may be logged; *heldBack (when given) is then
    // the number of occurrences not logged since the last line.
    bool pass(int *heldBack = nullptr);

private:
    qint64 m_intervalMs;
    qint64 m_lastMs = 0;
    bool m_logged = false;
    int m_heldBack = 0;
};
