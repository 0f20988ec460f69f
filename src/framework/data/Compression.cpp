#include "framework/data/Compression.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>

namespace tessaline {

namespace {

constexpr std::size_t kInputBlock = 1 << 16;
constexpr std::size_t kOutputBlock = 1 << 16;
// xz files may ask for huge dictionaries; real indexes use at most 64 MiB.
constexpr std::uint64_t kDecoderMemoryLimit = std::uint64_t(256) << 20;
constexpr std::uint64_t kThreadedDecodingMemory = std::uint64_t(16) << 20;

struct Texts {
    const char* notRecognised;
    const char* initialisationFailed;
    const char* streamFailed;
};

constexpr Texts kBZip2Texts {"This is not a valid BZ2 compressed file",
    "BZ2 Decompression initialization failed with error code: (%d)",
    "BZ2 Decompression stream failed with error code: (%d)"};
constexpr Texts kGZipTexts {"This is not a valid GZ compressed file",
    "GZ Decompression initialization failed with error code: (%d)",
    "GZ Decompression stream failed with error code: (%d)"};
constexpr Texts kXZTexts {"This is not a valid LZMA(XZ) compressed file",
    "LZMA(XZ) Decompression initialization failed with error code: (%d)",
    "LZMA(XZ) Decompression stream failed with error code: (%d)"};

const Texts& textsFor(CompressionFormat format)
{
    switch (format) {
    case CompressionFormat::BZip2:
        return kBZip2Texts;
    case CompressionFormat::GZip:
        return kGZipTexts;
    case CompressionFormat::XZ:
        break;
    }
    return kXZTexts;
}

void setError(std::string* error, const char* format, int code)
{
    if (!error)
        return;
    char text[160];
    std::snprintf(text, sizeof text, format, code);
    *error = text;
}

// Pulls input in blocks and keeps track of what the decoder has not consumed yet.
class InputWindow {
public:
    explicit InputWindow(const Compression::Source& source) : m_source(source), m_buffer(kInputBlock) {}

    // Refills when the decoder consumed everything; false at the end of the input.
    bool refillIfEmpty(std::size_t& available, const std::uint8_t*& next)
    {
        if (available > 0)
            return true;
        if (m_exhausted)
            return false;
        std::size_t got = m_source(m_buffer.data(), m_buffer.size());
        if (got == 0) {
            m_exhausted = true;
            return false;
        }
        next = m_buffer.data();
        available = got;
        return true;
    }
    bool exhausted() const { return m_exhausted; }

private:
    const Compression::Source& m_source;
    ByteBuffer m_buffer;
    bool m_exhausted = false;
};

// Decoders report their own status codes; the limit check uses the format's memory-error code.
class OutputGuard {
public:
    OutputGuard(const Compression::Sink& sink, std::size_t limit) : m_sink(sink), m_limit(limit) {}
    enum Result { Continue, Stopped, OverLimit };
    Result deliver(const std::uint8_t* bytes, std::size_t size)
    {
        if (size == 0)
            return Continue;
        if (size > m_limit - m_total)
            return OverLimit;
        m_total += size;
        return m_sink(bytes, size) ? Continue : Stopped;
    }

private:
    const Compression::Sink& m_sink;
    std::size_t m_limit;
    std::size_t m_total = 0;
};

// One format's decoder, driven by the stream loop below: a stream starts, takes input and gives
// output a step at a time, and ends.
class StreamDecoder {
public:
    enum class Step { More, StreamEnd, Failed };
    explicit StreamDecoder(const Texts& texts) : texts(texts) {}
    virtual ~StreamDecoder() = default;
    // Starts a stream; a non-zero code when the decoder could not be set up.
    virtual int start() = 0;
    virtual void end() = 0;
    // Decodes from `next`/`available` (advanced by what was consumed) into `out`; `produced`
    // receives how much was written. `finishing`: the input has ended. On Failed, `code` says why.
    virtual Step step(const std::uint8_t*& next, std::size_t& available, bool finishing, std::uint8_t* out, std::size_t capacity,
        std::size_t& produced, int& code) = 0;
    // Whether bytes after a complete stream start another one (otherwise they are ignored).
    virtual bool startsAnotherStream(const std::uint8_t* bytes, std::size_t size) const = 0;
    // Whether a stream may be driven on after the input ended (the decoder tells truncation).
    virtual bool finishesAtTheEnd() const { return false; }
    virtual int truncatedCode() const = 0;
    virtual int overLimitCode() const = 0;
    const Texts& texts;
};

// Decodes one stream after another (as parallel compressors write them) until the input ends
// or what follows a stream starts none.
bool decodeStreams(StreamDecoder& decoder, const Compression::Source& source, OutputGuard& output, std::string* error)
{
    InputWindow input(source);
    ByteBuffer block(kOutputBlock);
    std::size_t available = 0;
    const std::uint8_t* next = nullptr;
    bool anyStream = false;
    for (;;) {
        // Between streams: the end of the input is a clean end once one stream was decoded.
        const bool more = input.refillIfEmpty(available, next);
        if (!more && (anyStream || !decoder.finishesAtTheEnd())) {
            if (anyStream)
                return true;
            setError(error, decoder.texts.streamFailed, decoder.truncatedCode());
            return false;
        }
        // Bytes after a complete stream that do not start another one are ignored, as the
        // formats' own tools do (some mirrors append zeros).
        if (anyStream && !decoder.startsAnotherStream(next, available))
            return true;
        if (const int code = decoder.start(); code != 0) {
            setError(error, decoder.texts.initialisationFailed, code);
            return false;
        }
        struct Ending {
            StreamDecoder& decoder;
            ~Ending() { decoder.end(); }
        } ending { decoder };
        for (;;) {
            const bool hasInput = input.refillIfEmpty(available, next);
            if (!hasInput && !decoder.finishesAtTheEnd()) {
                setError(error, decoder.texts.streamFailed, decoder.truncatedCode());
                return false;
            }
            std::size_t produced = 0;
            int code = 0;
            const auto step = decoder.step(next, available, !hasInput, block.data(), block.size(), produced, code);
            if (step == StreamDecoder::Step::Failed) {
                setError(error, decoder.texts.streamFailed, code);
                return false;
            }
            switch (output.deliver(block.data(), produced)) {
            case OutputGuard::Continue:
                break;
            case OutputGuard::Stopped:
                return true;
            case OutputGuard::OverLimit:
                setError(error, decoder.texts.streamFailed, decoder.overLimitCode());
                return false;
            }
            if (step == StreamDecoder::Step::StreamEnd)
                break;
        }
        anyStream = true;
    }
}

class BZip2Decoder final : public StreamDecoder {
public:
    BZip2Decoder() : StreamDecoder(kBZip2Texts) {}
    int start() override
    {
        m_stream = {};
        const int status = BZ2_bzDecompressInit(&m_stream, 0, 0);
        m_started = status == BZ_OK;
        return m_started ? 0 : status;
    }
    void end() override
    {
        if (m_started)
            BZ2_bzDecompressEnd(&m_stream);
        m_started = false;
    }
    Step step(const std::uint8_t*& next, std::size_t& available, bool, std::uint8_t* out, std::size_t capacity, std::size_t& produced,
        int& code) override
    {
        m_stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(next));
        m_stream.avail_in = unsigned(std::min<std::size_t>(available, 1u << 30));
        const unsigned offered = m_stream.avail_in;
        m_stream.next_out = reinterpret_cast<char*>(out);
        m_stream.avail_out = unsigned(capacity);
        const int status = BZ2_bzDecompress(&m_stream);
        const std::size_t consumed = offered - m_stream.avail_in;
        next += consumed;
        available -= consumed;
        produced = capacity - m_stream.avail_out;
        if (status < 0) {
            code = status;
            return Step::Failed;
        }
        if (consumed == 0 && produced == 0 && status != BZ_STREAM_END) {
            // No progress with input at hand: never spin.
            code = BZ_DATA_ERROR;
            return Step::Failed;
        }
        return status == BZ_STREAM_END ? Step::StreamEnd : Step::More;
    }
    bool startsAnotherStream(const std::uint8_t* bytes, std::size_t size) const override { return Compression::isBZippedData(bytes, size); }
    int truncatedCode() const override { return BZ_UNEXPECTED_EOF; }
    int overLimitCode() const override { return BZ_MEM_ERROR; }

private:
    bz_stream m_stream {};
    bool m_started = false;
};

class GZipDecoder final : public StreamDecoder {
public:
    GZipDecoder() : StreamDecoder(kGZipTexts) {}
    int start() override
    {
        m_stream = {};
        // 15-bit window, gzip or zlib header detected automatically.
        const int status = inflateInit2(&m_stream, 47);
        m_started = status == Z_OK;
        return m_started ? 0 : status;
    }
    void end() override
    {
        if (m_started)
            inflateEnd(&m_stream);
        m_started = false;
    }
    Step step(const std::uint8_t*& next, std::size_t& available, bool, std::uint8_t* out, std::size_t capacity, std::size_t& produced,
        int& code) override
    {
        m_stream.next_in = const_cast<Bytef*>(next);
        m_stream.avail_in = uInt(std::min<std::size_t>(available, 1u << 30));
        const uInt offered = m_stream.avail_in;
        m_stream.next_out = out;
        m_stream.avail_out = uInt(capacity);
        const int status = inflate(&m_stream, Z_SYNC_FLUSH);
        const std::size_t consumed = offered - m_stream.avail_in;
        next += consumed;
        available -= consumed;
        produced = capacity - m_stream.avail_out;
        if ((status < 0 && status != Z_BUF_ERROR) || (status == Z_BUF_ERROR && consumed == 0)) {
            // The second: no progress although input and output space were offered; never spin.
            code = status;
            return Step::Failed;
        }
        if (status == Z_NEED_DICT) {
            code = Z_DATA_ERROR;
            return Step::Failed;
        }
        return status == Z_STREAM_END ? Step::StreamEnd : Step::More;
    }
    bool startsAnotherStream(const std::uint8_t* bytes, std::size_t size) const override { return Compression::isGZippedData(bytes, size); }
    int truncatedCode() const override { return Z_BUF_ERROR; }
    int overLimitCode() const override { return Z_MEM_ERROR; }

private:
    z_stream m_stream {};
    bool m_started = false;
};

// The decoder's dictionary (8 MiB for a usual index) is mapped on its own and unmapped when the
// decoder ends. From the heap, once malloc has raised its mapping threshold past that size, each
// worker thread's arena would keep the pages it touched resident after the decoder is gone: a
// batch of sources decoded on many threads held tens of MB that way.
constexpr std::size_t kMappedAllocation = std::size_t(256) << 10;
constexpr std::size_t kAllocationHeader = 16; // keeps malloc's alignment; holds the block's size

void* lzmaAllocate(void*, std::size_t count, std::size_t size)
{
    if (size != 0 && count > (SIZE_MAX - kAllocationHeader) / size)
        return nullptr;
    const std::size_t total = count * size + kAllocationHeader;
    void* block;
    if (total >= kMappedAllocation) {
        block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return nullptr;
    } else if (!(block = std::malloc(total))) {
        return nullptr;
    }
    std::memcpy(block, &total, sizeof total);
    return static_cast<std::uint8_t*>(block) + kAllocationHeader;
}

void lzmaFree(void*, void* pointer)
{
    if (!pointer)
        return;
    void* block = static_cast<std::uint8_t*>(pointer) - kAllocationHeader;
    std::size_t total;
    std::memcpy(&total, block, sizeof total);
    if (total >= kMappedAllocation)
        ::munmap(block, total);
    else
        std::free(block);
}

const lzma_allocator kLZMAAllocator { lzmaAllocate, lzmaFree, nullptr };

// liblzma reads concatenated xz streams as one (LZMA_CONCATENATED) and tells truncation itself
// once told the input has ended, so its one "stream" is the whole input.
class XZDecoder final : public StreamDecoder {
public:
    explicit XZDecoder(unsigned threads) : StreamDecoder(kXZTexts), m_threads(threads) {}
    int start() override
    {
        m_stream = LZMA_STREAM_INIT;
        m_stream.allocator = &kLZMAAllocator;
        lzma_ret status;
        if (m_threads > 1) {
            // Each thread holds the whole output of its block: blocks too large for this budget
            // are decoded on one thread, so threads never cost much memory (a parallel
            // compressor's default blocks, 24 MiB for its usual level, stay on one).
            lzma_mt options {};
            options.threads = m_threads;
            options.flags = LZMA_CONCATENATED;
            options.memlimit_threading = kThreadedDecodingMemory;
            options.memlimit_stop = kDecoderMemoryLimit;
            status = lzma_stream_decoder_mt(&m_stream, &options);
        } else {
            // The auto decoder reads both the xz container and lzma-alone; concatenated xz
            // streams are decoded as one.
            status = lzma_auto_decoder(&m_stream, kDecoderMemoryLimit, LZMA_CONCATENATED);
        }
        m_started = status == LZMA_OK;
        return m_started ? 0 : int(status);
    }
    void end() override
    {
        if (m_started)
            lzma_end(&m_stream);
        m_started = false;
    }
    Step step(const std::uint8_t*& next, std::size_t& available, bool finishing, std::uint8_t* out, std::size_t capacity,
        std::size_t& produced, int& code) override
    {
        m_stream.next_in = finishing ? nullptr : next;
        m_stream.avail_in = finishing ? 0 : available;
        const std::size_t offered = m_stream.avail_in;
        m_stream.next_out = out;
        m_stream.avail_out = capacity;
        const lzma_ret status = lzma_code(&m_stream, finishing ? LZMA_FINISH : LZMA_RUN);
        const std::size_t consumed = offered - m_stream.avail_in;
        next += consumed;
        available -= consumed;
        produced = capacity - m_stream.avail_out;
        if (status != LZMA_OK && status != LZMA_STREAM_END) {
            code = int(status);
            return Step::Failed;
        }
        return status == LZMA_STREAM_END ? Step::StreamEnd : Step::More;
    }
    bool startsAnotherStream(const std::uint8_t*, std::size_t) const override { return false; }
    bool finishesAtTheEnd() const override { return true; }
    int truncatedCode() const override { return int(LZMA_BUF_ERROR); }
    int overLimitCode() const override { return int(LZMA_MEMLIMIT_ERROR); }

private:
    const unsigned m_threads;
    lzma_stream m_stream = LZMA_STREAM_INIT;
    bool m_started = false;
};

ByteBuffer unzipped(CompressionFormat format, const ByteBuffer& data, std::string* error, bool recognised)
{
    const Texts& texts = textsFor(format);
    if (data.empty() || !recognised) {
        if (error)
            *error = texts.notRecognised;
        return data;
    }
    std::size_t offset = 0;
    Compression::Source source = [&](std::uint8_t* buffer, std::size_t capacity) {
        std::size_t count = std::min(capacity, data.size() - offset);
        std::memcpy(buffer, data.data() + offset, count);
        offset += count;
        return count;
    };
    // Fresh memory is costly to fault in, so guess the output size once: gzip records it
    // (modulo 4 GiB) in its last four bytes; the others are guessed from the input.
    std::size_t limit = Compression::defaultOutputLimit(data.size());
    std::size_t expected = std::min(data.size() * 5, limit);
    if (format == CompressionFormat::GZip && data.size() >= 18) {
        const std::uint8_t* tail = data.data() + data.size() - 4;
        std::size_t recorded = std::size_t(tail[0]) | std::size_t(tail[1]) << 8 | std::size_t(tail[2]) << 16 | std::size_t(tail[3]) << 24;
        if (recorded >= data.size() && recorded <= limit)
            expected = recorded;
    }
    ByteBuffer result;
    result.reserve(expected);
    Compression::Sink sink = [&](const std::uint8_t* bytes, std::size_t size) {
        result.insert(result.end(), bytes, bytes + size);
        return true;
    };
    std::string failure;
    if (!Compression::decompress(format, source, sink, limit, &failure)) {
        if (error)
            *error = failure;
        return data;
    }
    if (error)
        error->clear();
    return result;
}

bool startsWith(const std::uint8_t* data, std::size_t size, std::initializer_list<std::uint8_t> magic)
{
    return size >= magic.size() && std::equal(magic.begin(), magic.end(), data);
}

} // namespace

bool Compression::isBZippedData(const std::uint8_t* data, std::size_t size)
{
    return startsWith(data, size, {'B', 'Z', 'h'});
}

bool Compression::isGZippedData(const std::uint8_t* data, std::size_t size)
{
    return startsWith(data, size, {0x1F, 0x8B, 0x08});
}

bool Compression::isXZippedData(const std::uint8_t* data, std::size_t size)
{
    return startsWith(data, size, {0xFD, '7', 'z', 'X', 'Z', 0x00});
}

bool Compression::isLZMAZippedData(const std::uint8_t* data, std::size_t size)
{
    return startsWith(data, size, {0xFD, 0x00, 0x00});
}

std::size_t Compression::defaultOutputLimit(std::size_t inputSize)
{
    constexpr std::size_t floor = std::size_t(64) << 20;
    constexpr std::size_t ceiling = std::size_t(1) << 30;
    if (inputSize > ceiling / 200)
        return ceiling;
    return std::clamp(inputSize * 200, floor, ceiling);
}

ByteBuffer Compression::BZunzippedData(const ByteBuffer& data, std::string* error)
{
    return unzipped(CompressionFormat::BZip2, data, error, isBZippedData(data));
}

ByteBuffer Compression::GZunzippedData(const ByteBuffer& data, std::string* error)
{
    return unzipped(CompressionFormat::GZip, data, error, isGZippedData(data));
}

ByteBuffer Compression::XZunzippedData(const ByteBuffer& data, std::string* error)
{
    return unzipped(CompressionFormat::XZ, data, error, true);
}

std::uint64_t Compression::xzBlockCount(const std::uint8_t* tail, std::size_t tailSize, std::uint64_t fileSize)
{
    // Stream padding (zero bytes in fours) may follow the last stream.
    while (tailSize >= 4 && fileSize >= 4 && !tail[tailSize - 1] && !tail[tailSize - 2] && !tail[tailSize - 3] && !tail[tailSize - 4]) {
        tailSize -= 4;
        fileSize -= 4;
    }
    lzma_stream_flags footer {};
    if (tailSize < LZMA_STREAM_HEADER_SIZE || lzma_stream_footer_decode(&footer, tail + tailSize - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
        return 0;
    const std::uint64_t indexSize = footer.backward_size;
    if (indexSize + LZMA_STREAM_HEADER_SIZE > tailSize || indexSize < 8)
        return 0;
    // The index: its indicator byte (0), then its number of records (one per block) as a
    // variable-length integer.
    const std::uint8_t* index = tail + tailSize - LZMA_STREAM_HEADER_SIZE - indexSize;
    if (index[0] != 0)
        return 0;
    std::uint64_t count = 0;
    std::size_t position = 1;
    // Without a position of its own, the decoder reads the whole integer at once and says LZMA_OK.
    if (lzma_vli_decode(&count, nullptr, index, &position, std::size_t(indexSize)) != LZMA_OK)
        return 0;
    return count;
}

bool Compression::decompress(CompressionFormat format, const Source& source, const Sink& sink,
    std::size_t outputLimit, std::string* error, unsigned threads)
{
    OutputGuard output(sink, outputLimit);
    switch (format) {
    case CompressionFormat::BZip2: {
        BZip2Decoder decoder;
        return decodeStreams(decoder, source, output, error);
    }
    case CompressionFormat::GZip: {
        GZipDecoder decoder;
        return decodeStreams(decoder, source, output, error);
    }
    case CompressionFormat::XZ:
        break;
    }
    XZDecoder decoder(threads);
    return decodeStreams(decoder, source, output, error);
}

} // namespace tessaline
