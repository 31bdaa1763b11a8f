/*
 * Holds the flag that the process is ending and the list of values kept until then. The release
 * store pairs with the acquire load, so a thread that sees the flag also sees what was written
 * before it.
 */
#include "processexit.h"

#include <mutex>

namespace {

std::atomic<bool> g_ending{false};
std::mutex g_keptMutex;
processexit_detail::Kept *g_kept = nullptr;

} // namespace

void mark_process_ending()
{
    g_ending.store(true, std::memory_order_release);
}

bool process_ending()
{
    return g_ending.load(std::memory_order_acquire);
}

void processexit_detail::keep(Kept *kept)
{
    std::lock_guard<std::mutex> lock(g_keptMutex);
    // Pushed at the front; the lock lets destructors on several threads do so at once.
    kept->next = g_kept;
    g_kept = kept;
}
