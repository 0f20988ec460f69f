/*
 * Icon look-ups run on a few background workers, and what they decode is kept scaled in a
 * least-recently-used memory cache. load puts a job at the front of the shared queue and starts a
 * worker if there is room; workers drain the queue, skip stale tickets and post answers to the
 * main queue, where the ticket is checked again. A thread-local size, set while a look-up runs,
 * tells imageOfFile to scale and cache. lastAnswer goes from a request to its last origin and from
 * there to the cached image.
 */
#include "database/icons/ZPIconImages.h"

#include "platform/Dispatch.h"

#include <QImage>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tessaline {

namespace {

// The name "a.png" at 60 by 40 becomes "a.png@60x40", so each size of an icon has an entry of its
// own.
std::string sizedKey(const std::string& name, ZPIconImages::PixelSize size)
{
    return name + "@" + std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Scaled images by origin and size, the least recently used dropped first once the bytes pass
// the limit.
class MemoryCache {
public:
    std::optional<Image> find(const std::string& key)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_index.find(key);
        if (found == m_index.end())
            return std::nullopt;
        // splice relinks the node at the front without copying it, so the iterators held in
        // m_index stay valid.
        m_order.splice(m_order.begin(), m_order, found->second);
        return found->second->image;
    }
    void insert(const std::string& origin, const std::string& key, const Image& image)
    {
        std::lock_guard lock(m_mutex);
        // The old entry goes first, so a key is never listed or counted twice. An image larger
        // than the whole limit is then not kept at all.
        if (auto found = m_index.find(key); found != m_index.end())
            removeEntry(found->second);
        const std::size_t bytes = image.byteCount();
        if (bytes > m_limit)
            return;
        m_order.push_front({ key, origin, image, bytes });
        m_index[key] = m_order.begin();
        m_bytes += bytes;
        // With a limit of 100 and entries of 40 (oldest) and 50, adding 30 makes 120; the 40 is
        // dropped and 80 remain.
        while (m_bytes > m_limit && !m_order.empty())
            removeEntry(std::prev(m_order.end()));
    }
    void forgetOrigin(const std::string& origin)
    {
        std::lock_guard lock(m_mutex);
        for (auto entry = m_order.begin(); entry != m_order.end();) {
            // Taken before removeEntry, which invalidates the current iterator. The scan covers
            // the whole list because one origin may be cached at several sizes.
            auto next = std::next(entry);
            if (entry->origin == origin)
                removeEntry(entry);
            entry = next;
        }
    }
    void setLimit(std::size_t bytes)
    {
        std::lock_guard lock(m_mutex);
        m_limit = bytes;
        while (m_bytes > m_limit && !m_order.empty())
            removeEntry(std::prev(m_order.end()));
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_order.clear();
        m_index.clear();
        m_bytes = 0;
    }
    std::size_t bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_order.size();
    }

private:
    struct Entry {
        std::string key, origin;
        Image image;
        std::size_t bytes;
    };
    // The caller holds m_mutex. The index entry is erased before the node, since the key it is
    // found by lives in the node.
    void removeEntry(std::list<Entry>::iterator entry)
    {
        m_bytes -= entry->bytes;
        m_index.erase(entry->key);
        m_order.erase(entry);
    }
    mutable std::mutex m_mutex;
    // The front is the most recently used. m_index holds one iterator for each node, and m_bytes
    // is the sum of their sizes.
    std::list<Entry> m_order;
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
    std::size_t m_bytes = 0;
    std::size_t m_limit = ZPIconImages::kDefaultMemoryLimit;
};

struct Job {
    std::string request;
    ZPIconImages::PixelSize size;
    ZPIconImages::LookUp lookUp;
    ZPIconImages::Slot slot;
    std::uint64_t ticket;
    ZPIconImages::Delivery done;
};

struct State {
    MemoryCache cache;
    std::mutex mutex;
    std::deque<Job> waiting; // newest first
    // Workers started or about to start; changed only under the mutex.
    int workers = 0;
    // The origin each request answered with last, by request and size.
    std::unordered_map<std::string, std::string> lastOrigins;
    std::atomic<std::uint64_t> decodes { 0 };
    std::atomic<std::size_t> lookUps { 0 };
    std::atomic<std::size_t> deliveries { 0 };
    std::condition_variable released;
    bool held = false;
};

State& state()
{
    // Kept for the life of the process: loads may still finish while statics are torn down.
    static State* shared = new State;
    return *shared;
}

// The size of the load running on this thread, if any.
thread_local std::optional<ZPIconImages::PixelSize> t_loadSize;

// On reaching this many entries the whole record is cleared, and lastAnswer finds nothing for a
// request until it is answered again.
constexpr std::size_t kRememberedRequests = 8192;

void rememberAnswer(const std::string& request, ZPIconImages::PixelSize size, const std::string& origin)
{
    auto& shared = state();
    std::lock_guard lock(shared.mutex);
    if (shared.lastOrigins.size() >= kRememberedRequests)
        shared.lastOrigins.clear();
    shared.lastOrigins[sizedKey(request, size)] = origin;
}

void runWaitingJobs()
{
    auto& shared = state();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(shared.mutex);
            shared.released.wait(lock, [&] { return !shared.held; });
            if (shared.waiting.empty()) {
                // Lowered under the same lock that saw the queue empty: a later load sees the free
                // place and starts a worker, so no job is left waiting.
                --shared.workers;
                return;
            }
            job = std::move(shared.waiting.front());
            shared.waiting.pop_front();
        }
        if (!job.slot.isCurrent(job.ticket)) {
            --shared.lookUps;
            continue;
        }
        t_loadSize = job.size;
        Image answer = job.lookUp();
        // Reset because the pool thread is reused: other work on it must get full-size images.
        t_loadSize.reset();
        // A look-up may answer with an image it did not decode here (a blank stand-in): it is
        // fitted to the size all the same.
        if (answer.width() > job.size.width || answer.height() > job.size.height)
            answer = answer.scaled(job.size.width, job.size.height);
        if (!answer.origin().empty())
            rememberAnswer(job.request, job.size, answer.origin());
        // Raised before lookUps is lowered, so an answer on its way is always counted in at least
        // one of the two.
        ++shared.deliveries;
        --shared.lookUps;
        Dispatch::main().async([job = std::move(job), answer = std::move(answer)] {
            // The slot may have moved on while the look-up ran or this block waited.
            if (job.slot.isCurrent(job.ticket))
                job.done(answer);
            --state().deliveries;
        });
    }
}

} // namespace

// The origin is copied out first, so the state lock is released before the cache takes its own.
// Nothing is returned once the image was evicted or forgotten.
std::optional<Image> ZPIconImages::lastAnswer(const std::string& request, PixelSize size)
{
    auto& shared = state();
    std::string origin;
    {
        std::lock_guard lock(shared.mutex);
        auto found = shared.lastOrigins.find(sizedKey(request, size));
        if (found == shared.lastOrigins.end())
            return std::nullopt;
        origin = found->second;
    }
    return shared.cache.find(sizedKey(origin, size));
}

void ZPIconImages::load(std::string request, PixelSize size, LookUp lookUp, const Slot& slot, std::uint64_t ticket, Delivery done)
{
    if (size.width <= 0 || size.height <= 0)
        size = { 1, 1 };
    auto& shared = state();
    bool startWorker = false;
    {
        std::lock_guard lock(shared.mutex);
        shared.waiting.push_front({ std::move(request), size, std::move(lookUp), slot, ticket, std::move(done) });
        ++shared.lookUps;
        if (shared.workers < kDecodingThreads) {
            ++shared.workers;
            startWorker = true;
        }
    }
    if (startWorker)
        Dispatch::global(DispatchPriority::Default).async(runWaitingJobs);
}

std::optional<Image> ZPIconImages::imageOfFile(const std::string& path, const std::string& origin, const ImageLimits& limits)
{
    if (!t_loadSize) {
        auto image = Image::fromFile(path, limits);
        if (!image || image->origin() == origin)
            return image;
        return Image::fromQImage(image->qImage(), origin);
    }
    const PixelSize size = *t_loadSize;
    const std::string key = sizedKey(origin, size);
    auto& shared = state();
    // A hit does not touch the file, so whoever replaces or removes a file must call forgetOrigin.
    if (auto cached = shared.cache.find(key))
        return cached;
    auto image = Image::fromFile(path, limits);
    ++shared.decodes;
    if (!image)
        return std::nullopt;
    Image sized = image->scaled(size.width, size.height);
    // The image carries `origin` so that the worker records the very name under which lastAnswer
    // finds this cache entry.
    Image named = Image::fromQImage(sized.qImage(), origin);
    shared.cache.insert(origin, key, named);
    return named;
}

void ZPIconImages::forgetOrigin(const std::string& origin)
{
    state().cache.forgetOrigin(origin);
}

void ZPIconImages::setMemoryLimit(std::size_t bytes)
{
    state().cache.setLimit(bytes);
}

std::size_t ZPIconImages::memoryInUse()
{
    return state().cache.bytes();
}

std::size_t ZPIconImages::cachedImageCount()
{
    return state().cache.count();
}

// Waiting jobs and the counters are left as they are; a look-up still running may fill the cache
// again.
void ZPIconImages::removeAll()
{
    auto& shared = state();
    shared.cache.clear();
    std::lock_guard lock(shared.mutex);
    shared.lastOrigins.clear();
}

std::uint64_t ZPIconImages::decodeCount()
{
    return state().decodes.load();
}

std::size_t ZPIconImages::pendingLookUps()
{
    return state().lookUps.load();
}

std::size_t ZPIconImages::pendingDeliveries()
{
    return state().deliveries.load();
}

// Workers check the flag before taking a job, so a look-up already running is not stopped.
void ZPIconImages::holdLookUpsForTesting(bool held)
{
    auto& shared = state();
    {
        std::lock_guard lock(shared.mutex);
        shared.held = held;
    }
    shared.released.notify_all();
}

} // namespace tessaline
