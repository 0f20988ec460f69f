#pragma once
// The decode pipeline of a source refresh: the downloaded index is decompressed on a thread of
// its own into the private lists folder, within the index's limits and through the filter that
// keeps apt's list readable (which runs on a thread of its own beside it); its text is handed to the parse as it is decoded (or the parse reads
// the finished file); the parse cuts it into stanzas on another thread and hands them over in
// batches, each worked out as far as a stanza alone decides.
//
// Repository data is hostile: neither a line nor a stanza is ever held whole beyond the limits
// below, and an index past its size is refused.

#include "database/packages/ZPPackageRecords.h"
#include "framework/data/Compression.h"
#include "platform/BoundedQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::refresh {

// Limits of an index once decompressed (a gzip bomb is one endless line).
inline constexpr std::size_t kMaximumIndexLength = std::size_t(512) << 20;
inline constexpr std::size_t kMaximumLineLength = std::size_t(1) << 20;
inline constexpr std::size_t kMaximumStanzaLength = std::size_t(8) << 20;

// The text of an index handed from its decoder to its parse while decoding goes on.
//
// The decoder never waits for a parse that has not started: that parse may be waiting for the
// store's writer, held by another source's parse that waits for a decoder. A text that fills
// its queue before its parse starts is dropped from the queue, and the parse reads the file once
// it is decoded; so does a parse that starts over after giving way.
class DecodedIndex {
public:
    static constexpr std::size_t kChunkBytes = std::size_t(256) << 10;
    static constexpr std::size_t kQueuedChunks = 8;

    explicit DecodedIndex(std::string path);

    // The decoder's side. spareChunk: an empty text to fill, whose memory a chunk the parse
    // has read may have left (so a large index does not allocate and fault in each chunk anew).
    void push(std::string&& chunk);
    std::string spareChunk();
    // Decoding has ended; `overLong` and `refused`: the stanzas the filter left out.
    void finish(bool ok, std::size_t overLong, std::size_t refused);

    // The parse's side. attach: true when the parse may take the text as it comes; false: it
    // reads the file once decoded.
    bool attach();
    // The parse has gone: nothing more is queued, and its waits end.
    void leave();
    enum class Take { Chunk, Ended, Failed, Dropped };
    // The chunk it replaces in `chunk` is kept for spareChunk().
    Take take(std::string& chunk);
    // Waits for the end of decoding: Ended, Failed, or Dropped when the parse went first.
    Take waitForEnd();

    std::string currentPath();
    // Puts the decoded file at `target`.
    bool moveTo(const std::string& target);
    // Stanzas the decoding left out: past a line or size limit, or not readable by apt.
    std::size_t overLongStanzas();
    std::size_t refusedStanzas();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_path; // the file the decoder writes, until it is put in place
    std::deque<std::string> m_chunks;
    std::vector<std::string> m_spareChunks;
    bool m_attached = false, m_dropped = false, m_ended = false, m_succeeded = false, m_parseGone = false;
    std::size_t m_overLong = 0, m_refused = 0;
};

// Decompresses the download at `downloadPath` (plain text when `format` is empty) into the file of
// `decoded`, handing the text kept to `decoded` as well, on a thread of its own; a few decoders
// run at a time in the whole process (an xz decoder takes about 9 MiB of its own). A failed
// decoding leaves no file; join() tells the decompressor's text (possibly empty).
class IndexDecoder {
public:
    IndexDecoder(std::optional<CompressionFormat> format, std::string downloadPath, std::shared_ptr<DecodedIndex> decoded);
    ~IndexDecoder();
    // Waits for the decoder; its error text when it failed.
    const std::string& join();

private:
    std::string m_error;
    std::thread m_thread;
};

// A stanza as the index writer needs it.
struct PreparedStanza {
    std::optional<std::string> version, fileName;
    ZPPackageRecords::StanzaRecord record; // its identifier is empty for a stanza without a package
};

// What a stanza alone decides, worked out away from the writer.
struct StanzaPreparation {
    bool showIncompatible = false;
    std::string location, deviceVersion, architecture;
};

// Parses the index on a thread of its own, as its decoder hands it over or from its file once
// decoded, and hands its stanzas over in batches; the writer takes them as they come. Ending
// the reader stops its thread and drops what it had not handed over.
class IndexReader {
public:
    static constexpr std::size_t kBatchSize = 128;
    using Batch = std::vector<PreparedStanza>;

    IndexReader(std::shared_ptr<DecodedIndex> decoded, StanzaPreparation preparation);
    ~IndexReader();

    BoundedQueue<Batch> stanzas { 4 };
    // Read once the stanzas have ended: the index could not be decoded.
    bool decodingFailed() const { return m_decodingFailed; }
    // Seconds the parse waited so far: for decoded text, and for room in `stanzas` (for the writer).
    double secondsWaitingForText() const { return m_waitingForText.load(std::memory_order_relaxed); }
    double secondsWaitingForWriter() const { return m_waitingForWriter.load(std::memory_order_relaxed); }

    // The writer hands back each batch it has written, holding what the parse allocated for it:
    // it is freed on the parse's thread before its next batch, from the allocator's heap it came
    // from, and that memory serves the next records. Never waits; what waits here is at most the
    // batches the queue held, as the parse takes it all back before each batch it hands over.
    void giveBack(Batch&& batch);

private:
    void run(const StanzaPreparation& preparation);
    // On the parse's thread: frees the batches given back, and keeps the room of one for the
    // next batch.
    Batch reclaim();

    std::mutex m_spentMutex;
    std::vector<Batch> m_spent;

    std::shared_ptr<DecodedIndex> m_decoded;
    std::atomic<bool> m_stopped { false };
    std::atomic<bool> m_decodingFailed { false };
    std::atomic<double> m_waitingForText { 0 }, m_waitingForWriter { 0 };
    std::thread m_thread;
};

} // namespace tessaline::refresh
