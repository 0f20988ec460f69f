#include "engine/refresh/ZPIndexDecodePipeline.h"

#include "debian/ZPIndexFilter.h"
#include "debian/ZPStanzaReader.h"
#include "engine/refresh/ZPRefreshFiles.h"
#include "platform/BoundedQueue.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore>
#include <unistd.h>

namespace tessaline::refresh {

namespace {

// Decoders take memory of their own (an xz decoder about 9 MiB): a batch of thirty sources
// decompresses a few at a time rather than all at once.
std::counting_semaphore<64> g_decompressions { 2 };

// glibc gives each thread that allocates a heap of its own, up to eight per core, and keeps in
// each heap the pages its thread freed: a refresh decodes, parses and writes every source on
// threads of its own, fifteen sources at a time, so the pages one stage freed were out of reach
// of the next (thirty sources held 17 MB of freed pages at their peak, beside 11 MB in use), and
// the removal of a large source reused little of what its refresh's threads had freed. Four
// heaps for the whole process keep freed pages within reach of the threads that come next; one
// heap kept memory lowest but made the decode, parse and write threads of a large source wait
// on its lock (a one-source refresh took about a sixth longer).
[[maybe_unused]] const bool g_heapsShared = [] {
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, 4);
#endif
    return true;
}();

// Most indexes are one xz block, which only one thread can decode; one written by a parallel
// compressor is several, which are decoded on this many threads.
constexpr unsigned kDecodingThreads = 2;

// The blocks of the xz file `in` (read from its end, then put back at its start); 0 when its
// end is no xz index.
std::uint64_t xzBlockCountOfFile(FILE* in, std::size_t size)
{
    std::vector<std::uint8_t> tail(std::min<std::size_t>(size, 64 << 10));
    std::uint64_t count = 0;
    if (!tail.empty() && ::fseeko(in, off_t(size - tail.size()), SEEK_SET) == 0 && std::fread(tail.data(), 1, tail.size(), in) == tail.size())
        count = Compression::xzBlockCount(tail.data(), tail.size(), size);
    std::rewind(in);
    return count;
}

// Only the fields the record needs are copied out of the stanza; the stanza itself is views
// into the reader's text, reused for the next one.
PreparedStanza prepareStanza(const ZPStanzaView& stanza, const StanzaPreparation& preparation)
{
    if (!ZPPackageRecords::isStanzaForArchitecture(stanza, preparation.architecture))
        return {}; // no identifier: not offered
    auto text = [&](const char* name) {
        const auto value = stanza.find(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    return PreparedStanza { text("Version"), text("Filename"),
        ZPPackageRecords::recordOfStanza(stanza, preparation.showIncompatible, preparation.location, preparation.deviceVersion) };
}

// Made in its place in a batch: a record is large, and moving it costs about as much as the
// rest of its making.
struct StanzaInBatch {
    const ZPStanzaView& stanza;
    const StanzaPreparation& preparation;
    operator PreparedStanza() const { return prepareStanza(stanza, preparation); }
};

} // namespace

// --- The hand-over from the decoder to the parse ------------------------------------------

DecodedIndex::DecodedIndex(std::string path)
    : m_path(std::move(path))
{
}

void DecodedIndex::push(std::string&& chunk)
{
    std::unique_lock lock(m_mutex);
    while (!m_dropped && m_chunks.size() >= kQueuedChunks) {
        if (!m_attached) {
            m_dropped = true;
            m_chunks.clear();
        } else {
            m_changed.wait(lock);
        }
    }
    if (m_dropped)
        return;
    m_chunks.push_back(std::move(chunk));
    m_changed.notify_all();
}

void DecodedIndex::finish(bool ok, std::size_t overLong, std::size_t refused)
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_succeeded = ok;
    m_overLong = overLong;
    m_refused = refused;
    m_spareChunks.clear();
    // A parse still waiting for the writer reads the file: thirty small sources decoded
    // ahead of their parses hold none of their text meanwhile.
    if (!m_attached) {
        m_dropped = true;
        m_chunks.clear();
    }
    m_changed.notify_all();
}

bool DecodedIndex::attach()
{
    std::lock_guard lock(m_mutex);
    m_parseGone = false;
    m_attached = !m_dropped;
    return m_attached;
}

void DecodedIndex::leave()
{
    std::lock_guard lock(m_mutex);
    m_attached = false;
    m_dropped = true;
    m_parseGone = true;
    m_chunks.clear();
    m_spareChunks.clear();
    m_changed.notify_all();
}

std::string DecodedIndex::spareChunk()
{
    std::lock_guard lock(m_mutex);
    if (m_spareChunks.empty())
        return {};
    std::string chunk = std::move(m_spareChunks.back());
    m_spareChunks.pop_back();
    return chunk;
}

DecodedIndex::Take DecodedIndex::take(std::string& chunk)
{
    std::unique_lock lock(m_mutex);
    // Two spares are enough for a decoder that fills one while the parse reads another.
    constexpr std::size_t kSpareChunks = 2;
    if (chunk.capacity() >= kChunkBytes && chunk.capacity() <= 4 * kChunkBytes && m_spareChunks.size() < kSpareChunks && !m_ended) {
        chunk.clear();
        m_spareChunks.push_back(std::move(chunk));
    }
    chunk = {};
    m_changed.wait(lock, [&] { return !m_chunks.empty() || m_ended || m_dropped; });
    if (!m_chunks.empty()) {
        chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        m_changed.notify_all();
        return Take::Chunk;
    }
    if (m_dropped)
        return Take::Dropped;
    return m_succeeded ? Take::Ended : Take::Failed;
}

DecodedIndex::Take DecodedIndex::waitForEnd()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_ended || m_parseGone; });
    if (!m_ended)
        return Take::Dropped;
    return m_succeeded ? Take::Ended : Take::Failed;
}

std::string DecodedIndex::currentPath()
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

bool DecodedIndex::moveTo(const std::string& target)
{
    std::lock_guard lock(m_mutex);
    if (!FileSystem::moveItem(m_path, target))
        return false;
    m_path = target;
    return true;
}

std::size_t DecodedIndex::overLongStanzas()
{
    std::lock_guard lock(m_mutex);
    return m_overLong;
}

std::size_t DecodedIndex::refusedStanzas()
{
    std::lock_guard lock(m_mutex);
    return m_refused;
}

// --- Decoding --------------------------------------------------------------------------------

namespace {

// Feeds an index filter on a thread of its own with the decoded text, gathered into chunks; a
// few chunks wait at most, and their memory serves again once filtered.
class FilterStage {
public:
    static constexpr std::size_t kChunkBytes = std::size_t(128) << 10;

    explicit FilterStage(ZPIndexFilter& filter)
        : m_filter(filter)
        , m_thread([this] { run(); })
    {
    }
    ~FilterStage() { finish(); }

    // False once the filter stopped (its sink refused text): the decoding should stop too.
    bool feed(const char* bytes, std::size_t size)
    {
        while (size > 0) {
            if (m_stopped.load(std::memory_order_relaxed))
                return false;
            if (m_chunk.capacity() < kChunkBytes)
                m_chunk.reserve(kChunkBytes);
            const std::size_t part = std::min(size, kChunkBytes - m_chunk.size());
            m_chunk.append(bytes, part);
            bytes += part;
            size -= part;
            if (m_chunk.size() == kChunkBytes && !handOver())
                return false;
        }
        return !m_stopped.load(std::memory_order_relaxed);
    }

    // Hands over what is gathered and waits until the filter has read everything.
    void finish()
    {
        if (!m_thread.joinable())
            return;
        if (!m_chunk.empty())
            handOver();
        m_queue.close();
        m_thread.join();
    }

private:
    bool handOver()
    {
        if (!m_queue.push(std::move(m_chunk)))
            return false;
        std::lock_guard lock(m_spareMutex);
        if (!m_spare.empty()) {
            m_chunk = std::move(m_spare.back());
            m_spare.pop_back();
        } else {
            m_chunk = {};
        }
        return true;
    }

    void run()
    {
        ::pthread_setname_np(::pthread_self(), "index filter");
        while (auto chunk = m_queue.pop()) {
            if (!m_filter.feed(chunk->data(), chunk->size())) {
                m_stopped = true;
                m_queue.closeAndDiscard();
                return;
            }
            chunk->clear();
            std::lock_guard lock(m_spareMutex);
            if (m_spare.size() < 2)
                m_spare.push_back(std::move(*chunk));
        }
    }

    ZPIndexFilter& m_filter;
    BoundedQueue<std::string> m_queue { 4 };
    std::string m_chunk; // being gathered by the decoder
    std::mutex m_spareMutex;
    std::vector<std::string> m_spare;
    std::atomic<bool> m_stopped { false };
    std::thread m_thread;
};

bool decodeInto(std::optional<CompressionFormat> format, const std::string& downloadPath, const std::string& partialPath, DecodedIndex& decoded,
    std::string& errorText, std::size_t& overLong, std::size_t& refused)
{
    std::string* error = &errorText;
    FileSystem::removeFile(partialPath);
    const int out = FileSystem::openFile(partialPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (out < 0) {
        *error = std::string("Cannot create the index file: ") + std::strerror(errno);
        return false;
    }
    FILE* in = openForReading(downloadPath);
    if (!in) {
        ::close(out);
        FileSystem::removeFile(partialPath);
        *error = "Cannot read the downloaded index";
        return false;
    }
    bool writeFailed = false;
    std::string shapeError;
    std::uint8_t head[3] = {};
    std::size_t headSize = 0, total = 0;
    std::string chunk;
    auto write = [&](std::string& text) {
        const char* bytes = text.data();
        const std::size_t size = text.size();
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(out, bytes + written, size - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                writeFailed = true;
                return false;
            }
            written += std::size_t(n);
        }
        // The filter's text itself goes to the parse when it fills a chunk (as it does but for
        // the last), and the filter goes on in memory the parse has read.
        if (chunk.empty() && size >= DecodedIndex::kChunkBytes) {
            decoded.push(std::move(text));
            text = decoded.spareChunk();
            return true;
        }
        chunk.append(bytes, size);
        if (chunk.size() >= DecodedIndex::kChunkBytes) {
            decoded.push(std::move(chunk));
            chunk = {};
        }
        return true;
    };
    // The list file is shared with apt, which refuses the whole of it for one stanza it cannot
    // read: only the stanzas the filter keeps go in, and an over-long one costs only itself.
    ZPIndexFilter filter(kMaximumLineLength, kMaximumStanzaLength, ZPIndexFilter::TextSink(write));
    // The filter (and the writing of the list file) runs on a thread of its own: decompressing
    // a large index takes one processor whole, and the filter's checks were a fifth of that
    // thread's time, which the refresh as a whole waited for.
    FilterStage filtering(filter);
    auto sink = [&](const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size && headSize < sizeof head; ++i)
            head[headSize++] = bytes[i];
        total += size;
        if (total > kMaximumIndexLength) {
            shapeError = "The index is larger than " + std::to_string(kMaximumIndexLength >> 20) + " MiB";
            return false;
        }
        return filtering.feed(reinterpret_cast<const char*>(bytes), size);
    };
    bool ok = true;
    if (!format) {
        std::vector<std::uint8_t> buffer(1 << 16);
        std::size_t read;
        while ((read = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
            if (!sink(buffer.data(), read))
                break;
    } else {
        auto source = [in](std::uint8_t* buffer, std::size_t capacity) { return std::fread(buffer, 1, capacity, in); };
        const std::size_t inputSize = FileSystem::fileSize(downloadPath).value_or(0);
        const unsigned threads = *format == CompressionFormat::XZ && xzBlockCountOfFile(in, inputSize) >= 2 ? kDecodingThreads : 1;
        ok = Compression::decompress(*format, source, sink, std::min(Compression::defaultOutputLimit(inputSize), kMaximumIndexLength + 1), error,
            threads);
        // A result that is still compressed (a doubly compressed file) is no index.
        if (ok && (Compression::isGZippedData(head, headSize) || Compression::isBZippedData(head, headSize))) {
            ok = false;
            *error = "";
        }
        if (ok && headSize == 0) {
            ok = false;
            *error = "";
        }
    }
    std::fclose(in);
    // Every byte decoded has been filtered, and the filter is this thread's again.
    filtering.finish();
    if (ok && shapeError.empty() && !writeFailed)
        filter.finish();
    if (!chunk.empty())
        decoded.push(std::move(chunk));
    overLong = filter.overLongStanzas();
    refused = filter.refusedStanzas();
    if (::close(out) != 0)
        writeFailed = true;
    if (!shapeError.empty()) {
        ok = false;
        *error = shapeError;
    }
    if (writeFailed) {
        ok = false;
        if (error->empty())
            *error = "Cannot write the index file";
    }
    if (!ok) {
        FileSystem::removeFile(partialPath);
        return false;
    }
    return true;
}

} // namespace

IndexDecoder::IndexDecoder(std::optional<CompressionFormat> format, std::string downloadPath, std::shared_ptr<DecodedIndex> decoded)
{
    m_thread = std::thread([this, format, downloadPath = std::move(downloadPath), decoded = std::move(decoded)] {
        ::pthread_setname_np(::pthread_self(), "index decode");
        g_decompressions.acquire();
        std::size_t overLong = 0, refused = 0;
        const bool ok = decodeInto(format, downloadPath, decoded->currentPath(), *decoded, m_error, overLong, refused);
        g_decompressions.release();
        decoded->finish(ok, overLong, refused);
    });
}

IndexDecoder::~IndexDecoder()
{
    if (m_thread.joinable())
        m_thread.join();
}

const std::string& IndexDecoder::join()
{
    if (m_thread.joinable())
        m_thread.join();
    return m_error;
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// --- The parse -------------------------------------------------------------------------------

IndexReader::IndexReader(std::shared_ptr<DecodedIndex> decoded, StanzaPreparation preparation)
    : m_decoded(std::move(decoded))
{
    m_thread = std::thread([this, preparation = std::move(preparation)] {
        ::pthread_setname_np(::pthread_self(), "index parse");
        run(preparation);
    });
}

IndexReader::~IndexReader()
{
    m_stopped = true;
    stanzas.closeAndDiscard();
    m_decoded->leave();
    m_thread.join();
}

void IndexReader::giveBack(Batch&& batch)
{
    std::lock_guard lock(m_spentMutex);
    m_spent.push_back(std::move(batch));
    batch = {};
}

IndexReader::Batch IndexReader::reclaim()
{
    std::vector<Batch> spent;
    {
        std::lock_guard lock(m_spentMutex);
        spent.swap(m_spent);
    }
    Batch room;
    for (Batch& batch : spent) {
        batch.clear();
        if (room.capacity() < batch.capacity())
            room.swap(batch);
    }
    return room;
}

void IndexReader::run(const StanzaPreparation& preparation)
{
    using Take = DecodedIndex::Take;
    Batch batch;
    ZPStanzaViewReader reader([&](const ZPStanzaView& stanza) {
        if (m_stopped.load(std::memory_order_relaxed))
            return;
        if (batch.capacity() < kBatchSize)
            batch.reserve(kBatchSize);
        batch.emplace_back(StanzaInBatch { stanza, preparation });
        if (batch.size() == kBatchSize) {
            const auto waitStarted = std::chrono::steady_clock::now();
            stanzas.push(std::move(batch));
            m_waitingForWriter.fetch_add(secondsSince(waitStarted), std::memory_order_relaxed);
            batch = reclaim();
        }
    });
    Take end = Take::Ended;
    if (m_decoded->attach()) {
        std::string chunk;
        // Fed in slices, so a writer that gives way is not kept waiting for a whole chunk.
        constexpr std::size_t kSlice = 16 << 10;
        auto take = [&] {
            const auto waitStarted = std::chrono::steady_clock::now();
            end = m_decoded->take(chunk);
            m_waitingForText.fetch_add(secondsSince(waitStarted), std::memory_order_relaxed);
            return end;
        };
        while (!m_stopped && take() == Take::Chunk)
            for (std::size_t at = 0; at < chunk.size() && !m_stopped; at += kSlice)
                reader.feed(chunk.data() + at, std::min(kSlice, chunk.size() - at));
    } else {
        const auto waitStarted = std::chrono::steady_clock::now();
        end = m_decoded->waitForEnd();
        m_waitingForText.fetch_add(secondsSince(waitStarted), std::memory_order_relaxed);
        if (end == Take::Ended) {
            if (FILE* file = openForReading(m_decoded->currentPath())) {
                std::vector<char> buffer(1 << 16);
                std::size_t read;
                while (!m_stopped && (read = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
                    reader.feed(buffer.data(), read);
                std::fclose(file);
            }
        }
    }
    m_decodingFailed = end == Take::Failed;
    if (end == Take::Ended) {
        reader.finish();
        if (!batch.empty())
            stanzas.push(std::move(batch));
    }
    stanzas.close();
}

} // namespace tessaline::refresh
