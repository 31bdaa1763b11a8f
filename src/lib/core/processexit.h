#pragma once

// The end of the process: once the program's event loop has ended and every
// store has been written and closed, nothing the process still holds in
// memory needs to be given back piece by piece. Objects that own large
// in-memory tables (hundreds of thousands of nodes) hand them to
// keep_until_exit in their destructors instead of freeing every node, which
// at the exit of a large backup takes a good part of a second.
//
// Only memory is kept this way: files, connections and locks are still
// closed by their owners as before.

#include <atomic>
#include <utility>

// Set once by the program when its event loop has ended; never cleared.
void mark_process_ending();
bool process_ending();

namespace processexit_detail {
struct Kept
{
    virtual ~Kept() = default;
    Kept *next = nullptr;
};
// Links a kept value into a list reachable from a global, so that leak
// checkers see it as held, not lost.
void keep(Kept *kept);
} // namespace processexit_detail

// While the process is ending, moves `value` into memory that is never
// freed (the process's exit gives it back at once) and leaves it empty;
// otherwise leaves it alone for its owner to free as usual.
template <typename T>
void keep_until_exit(T &value)
{
    if (!process_ending())
        return;
    struct Holder : processexit_detail::Kept
    {
        explicit Holder(T &&v)
            : value(std::move(v))
        {
        }
        T value;
    };
    processexit_detail::keep(new Holder(std::move(value)));
}
