#pragma once

// A waiting line of the upload engine: in memory with a capacity, or stored
// in an uploaddatabase without limit. A stored queue whose file cannot be
// opened keeps its requests in memory for the rest of the run; it still
// hands them out first in, first out, and abort by id or tag still finds them.
//
// A stored queue may keep a short head in memory (`memory_head`): while the
// store is empty, a request joins that head instead of the store, so that a
// line that is taken as fast as it fills (files waiting a moment for their
// upload) costs no statement at all, and a long one costs one integer per
// file beyond the head. Every request in the head is older than every stored
// one, so the line stays first in, first out.
//
// Used only on the upload thread.

#include "uploaddatabase.h"

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace yupl {

class uploadqueue
{
public:
    using request_ptr = std::shared_ptr<uploadrequest>;

    // In memory, accepting at most `capacity` requests (a negative capacity: no limit).
    explicit uploadqueue(int capacity);
    // Stored in the file at path (no limit), the first `memory_head` requests
    // of the line held in memory.
    explicit uploadqueue(const QString &path, int memory_head = 0);

    // Opens the store of a stored queue; on failure switches to memory and
    // answers false. True at once for an in-memory queue.
    bool create();

    int size() const;
    bool has_items() const { return size() > 0; }
    bool has_room() const;

    // Appends the request. When the store cannot take it, the request's
    // error is set to Error::DatabaseError and returned: the caller must
    // finish the request, which is in neither the queue nor the store.
    Error push(const request_ptr &req);
    // Removes and returns the first request. A stored request that cannot be
    // read back comes with its id and error (Error::DatabaseError) set.
    request_ptr take();
    // In memory: the first request of the same local path; stored: by id.
    bool remove(const request_ptr &req);
    // Takes every request of the id or tag out, in queue order.
    std::vector<request_ptr> take_id(upload_id_t id);
    std::vector<request_ptr> take_tag(tag_t tag);

    // Every request held in memory, first to last.
    void for_each(const std::function<void(request_ptr)> &fn) const;

    int capacity() const { return m_capacity; }
    void set_capacity(int capacity) { m_capacity = capacity; }
    bool is_stored() const { return !m_path.isEmpty(); }
    bool in_memory() const { return m_inMemory; }
    // Requests of a stored queue held in its memory head.
    int head_size() const { return uses_store() ? int(m_items.size()) : 0; }
    std::shared_ptr<uploaddatabase> store() const { return m_store; }

private:
    bool uses_store() const { return m_store && !m_inMemory; }

    // An in-memory queue's requests, or a stored queue's memory head.
    std::deque<request_ptr> m_items;
    int m_capacity = -1;
    int m_memoryHead = 0;
    QString m_path;
    bool m_inMemory = false;
    std::shared_ptr<uploaddatabase> m_store;
};

// Moves requests from `from` to `to` while `to` has room and `from` has
// items. Each request is offered to accept once; accepted ones are pushed
// into `to`. Returns the requests that left both queues otherwise: those
// that accept refused (accept has parked or finished them), and those that
// carry an error (a request that could not be read back from, or stored into,
// a store; accept is not called for the former), which the caller finishes.
std::vector<std::shared_ptr<uploadrequest>> transfer(uploadqueue &from, uploadqueue &to,
                                                     const std::function<bool(std::shared_ptr<uploadrequest>)> &accept);

} // namespace yupl
