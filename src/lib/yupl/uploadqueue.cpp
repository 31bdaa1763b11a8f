/*
 * Holds upload requests in arrival order, in a deque, a database store or both, and moves them
 * from one such queue to another. uses_store() picks the path in most methods: it is true after
 * create() has opened the store, and false for an in-memory queue or after a failed open. With a
 * store, m_items is the front of the line and the store its back, so requests are looked for in
 * m_items first. create() has to come before the first push(), because it clears m_items.
 */
#include "uploadqueue.h"

#include "logging.h"

#include <algorithm>

namespace yupl {

namespace {

const log4cxx::LoggerPtr &logger()
{
    static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("uldb");
    return l;
}

} // namespace

uploadqueue::uploadqueue(int capacity) : m_capacity(capacity) {}

uploadqueue::uploadqueue(const QString &path, int memory_head)
    : m_capacity(-1), m_memoryHead(qMax(0, memory_head)), m_path(path)
{
}

bool uploadqueue::create()
{
    if (!is_stored())
        return true;
    m_items.clear();
    m_inMemory = false;
    m_store = std::make_shared<uploaddatabase>(m_path);
    if (m_store->open().isError()) {
        YLOG_ERROR(logger(), "unable to create uploaddatabase. using inmemory");
        m_inMemory = true;
        return false;
    }
    return true;
}

int uploadqueue::size() const
{
    return int(m_items.size()) + (uses_store() ? m_store->count() : 0);
}

bool uploadqueue::has_room() const
{
    // A stored queue that fell back to memory has the capacity -1 from its constructor, so it
    // stays without limit unless set_capacity() changes that.
    if (uses_store() || m_capacity < 0)
        return true;
    return int(m_items.size()) < m_capacity;
}

// With a head of 2, A and B stay in memory and C is stored. Once A is taken, D is stored as well
// although the head has a free place: in the head it would overtake C.
Error uploadqueue::push(const request_ptr &req)
{
    // The head takes the request only while nothing is stored behind it.
    if (!uses_store() || (m_store->empty() && int(m_items.size()) < m_memoryHead)) {
        m_items.push_back(req);
        return Error();
    }
    const Error e = m_store->insert(req);
    if (e.isError())
        req->error = e;
    return e;
}

uploadqueue::request_ptr uploadqueue::take()
{
    if (m_items.empty())
        return uses_store() && !m_store->empty() ? m_store->next() : nullptr;
    request_ptr req = m_items.front();
    m_items.pop_front();
    return req;
}

bool uploadqueue::remove(const request_ptr &req)
{
    if (uses_store()) {
        const auto it = std::find_if(m_items.begin(), m_items.end(),
                                     [&req](const request_ptr &r) { return r->id == req->id; });
        if (it != m_items.end()) {
            m_items.erase(it);
            return true;
        }
        return !m_store->remove(req).isError();
    }
    // A request without data counts as having an empty path, so it matches the first entry that
    // has no path either.
    const QString local = req->data ? req->data->localpath : QString();
    const auto it = std::find_if(m_items.begin(), m_items.end(), [&local](const request_ptr &r) {
        return (r->data ? r->data->localpath : QString()) == local;
    });
    if (it == m_items.end())
        return false;
    m_items.erase(it);
    return true;
}

std::vector<uploadqueue::request_ptr> uploadqueue::take_id(upload_id_t id)
{
    std::vector<request_ptr> out;
    // True means stay: ids 1, 2, 1, 3 with id 1 become 2, 3, 1, 1, and keep points at the first 1.
    // The stable form leaves both parts in queue order.
    auto keep = std::stable_partition(m_items.begin(), m_items.end(), [id](const request_ptr &r) { return r->id != id; });
    out.assign(keep, m_items.end());
    m_items.erase(keep, m_items.end());
    if (uses_store()) {
        // The head is older than the store: queue order holds.
        for (auto &req : m_store->take_id(id))
            out.push_back(std::move(req));
    }
    return out;
}

std::vector<uploadqueue::request_ptr> uploadqueue::take_tag(tag_t tag)
{
    std::vector<request_ptr> out;
    // A request without data has no tag to compare and stays in the queue.
    auto keep = std::stable_partition(m_items.begin(), m_items.end(),
                                      [tag](const request_ptr &r) { return !r->data || r->data->tag != tag; });
    out.assign(keep, m_items.end());
    m_items.erase(keep, m_items.end());
    if (uses_store()) {
        for (auto &req : m_store->take_tag(tag))
            out.push_back(std::move(req));
    }
    return out;
}

// fn must not add to or take from this queue, which would invalidate the running iteration. Stored
// requests behind the head are not visited.
void uploadqueue::for_each(const std::function<void(request_ptr)> &fn) const
{
    for (const auto &req : m_items)
        fn(req);
}

std::vector<std::shared_ptr<uploadrequest>> transfer(uploadqueue &from, uploadqueue &to,
                                                     const std::function<bool(std::shared_ptr<uploadrequest>)> &accept)
{
    std::vector<std::shared_ptr<uploadrequest>> left;
    // Room is checked before take(), so a request is not taken out when to is full. A refused
    // request uses no room: with one place free, two refusals and one accepted request make three
    // rounds.
    while (to.has_room() && from.has_items()) {
        auto req = from.take();
        if (!req)
            break;
        if (req->error.isError()) {
            left.push_back(std::move(req));
            continue;
        }
        if (!accept(req)) {
            left.push_back(std::move(req));
            continue;
        }
        // push() has set the error on the request by now, which tells it apart from one that
        // accept refused.
        if (to.push(req).isError())
            left.push_back(std::move(req));
    }
    return left;
}

} // namespace yupl
