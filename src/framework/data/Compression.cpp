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

bool decompressBZip2(const Compression::Source& source, OutputGuard& output, std::string* error)
{
    InputWindow input(source);
    ByteBuffer block(kOutputBlock);
    std::size_t available = 0;
    const std::uint8_t* next = nullptr;
    bool anyStream = false;
    for (;;) {
        // Between streams: the end of the input is a clean end once one stream was decoded.
        if (!input.refillIfEmpty(available, next)) {
            if (anyStream)
                return true;
            setError(error, kBZip2Texts.streamFailed, BZ_UNEXPECTED_EOF);
            return false;
        }
        // Bytes after a complete stream that do not start another one are ignored, as
        // bzip2 itself does.
        if (anyStream && !Compression::isBZippedData(next, available))
            return true;
        bz_stream stream {};
        int status = BZ2_bzDecompressInit(&stream, 0, 0);
        if (status != BZ_OK) {
            setError(error, kBZip2Texts.initialisationFailed, status);
            return false;
        }
        std::unique_ptr<bz_stream, int (*)(bz_stream*)> cleanup(&stream, BZ2_bzDecompressEnd);
        for (;;) {
            if (!input.refillIfEmpty(available, next)) {
                setError(error, kBZip2Texts.streamFailed, BZ_UNEXPECTED_EOF);
                return false;
            }
            stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(next));
            stream.avail_in = unsigned(std::min<std::size_t>(available, 1u << 30));
            unsigned offered = stream.avail_in;
            stream.next_out = reinterpret_cast<char*>(block.data());
            stream.avail_out = unsigned(block.size());
            status = BZ2_bzDecompress(&stream);
            std::size_t consumed = offered - stream.avail_in;
            next += consumed;
            available -= consumed;
            if (status < 0) {
                setError(error, kBZip2Texts.streamFailed, status);
                return false;
            }
            if (consumed == 0 && stream.avail_out == block.size() && status != BZ_STREAM_END) {
                // No progress with input at hand: never spin.
                setError(error, kBZip2Texts.streamFailed, BZ_DATA_ERROR);
                return false;
            }
            switch (output.deliver(block.data(), block.size() - stream.avail_out)) {
            case OutputGuard::Continue:
                break;
            case OutputGuard::Stopped:
                return true;
            case OutputGuard::OverLimit:
                setError(error, kBZip2Texts.streamFailed, BZ_MEM_ERROR);
                return false;
            }
            if (status == BZ_STREAM_END)
                break;
        }
        anyStream = true;
    }
}

bool decompressGZip(const Compression::Source& source, OutputGuard& output, std::string* error)
{
    InputWindow input(source);
    ByteBuffer block(kOutputBlock);
    std::size_t available = 0;
    const std::uint8_t* next = nullptr;
    bool anyMember = false;
    for (;;) {
        if (!input.refillIfEmpty(available, next)) {
            if (anyMember)
                return true;
            setError(error, kGZipTexts.streamFailed, Z_BUF_ERROR);
            return false;
        }
        // Padding after a complete member (some mirrors append zeros) is ignored, as gzip does.
        if (anyMember && !Compression::isGZippedData(next, available))
            return true;
        z_stream stream {};
        // 15-bit window, gzip or zlib header detected automatically.
        int status = inflateInit2(&stream, 47);
        if (status != Z_OK) {
            setError(error, kGZipTexts.initialisationFailed, status);
            return false;
        }
        std::unique_ptr<z_stream, int (*)(z_stream*)> cleanup(&stream, inflateEnd);
        for (;;) {
            if (!input.refillIfEmpty(available, next)) {
                setError(error, kGZipTexts.streamFailed, Z_BUF_ERROR);
                return false;
            }
            stream.next_in = const_cast<Bytef*>(next);
            stream.avail_in = uInt(std::min<std::size_t>(available, 1u << 30));
            uInt offered = stream.avail_in;
            stream.next_out = block.data();
            stream.avail_out = uInt(block.size());
            status = inflate(&stream, Z_SYNC_FLUSH);
            std::size_t consumed = offered - stream.avail_in;
            next += consumed;
            available -= consumed;
            if (status < 0 && status != Z_BUF_ERROR) {
                setError(error, kGZipTexts.streamFailed, status);
                return false;
            }
            if (status == Z_BUF_ERROR && consumed == 0) {
                // No progress although input and output space were offered: never spin.
                setError(error, kGZipTexts.streamFailed, status);
                return false;
            }
            if (status == Z_NEED_DICT) {
                setError(error, kGZipTexts.streamFailed, Z_DATA_ERROR);
                return false;
            }
            switch (output.deliver(block.data(), block.size() - stream.avail_out)) {
            case OutputGuard::Continue:
                break;
            case OutputGuard::Stopped:
                return true;
            case OutputGuard::OverLimit:
                setError(error, kGZipTexts.streamFailed, Z_MEM_ERROR);
                return false;
            }
            if (status == Z_STREAM_END)
                break;
        }
        anyMember = true;
    }
}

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

bool decompressXZ(const Compression::Source& source, OutputGuard& output, std::string* error, unsigned threads)
{
    InputWindow input(source);
    ByteBuffer block(kOutputBlock);
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &kLZMAAllocator;
    lzma_ret status;
    if (threads > 1) {
        // Each thread holds the whole output of its block: blocks too large for this budget
        // are decoded on one thread, so threads never cost much memory (a parallel
        // compressor's default blocks, 24 MiB for its usual level, stay on one).
        lzma_mt options {};
        options.threads = threads;
        options.flags = LZMA_CONCATENATED;
        options.memlimit_threading = kThreadedDecodingMemory;
        options.memlimit_stop = kDecoderMemoryLimit;
        status = lzma_stream_decoder_mt(&stream, &options);
    } else {
        // The auto decoder reads both the xz container and lzma-alone; concatenated xz
        // streams are decoded as one.
        status = lzma_auto_decoder(&stream, kDecoderMemoryLimit, LZMA_CONCATENATED);
    }
    if (status != LZMA_OK) {
        setError(error, kXZTexts.initialisationFailed, int(status));
        return false;
    }
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> cleanup(&stream, lzma_end);
    std::size_t available = 0;
    const std::uint8_t* next = nullptr;
    for (;;) {
        bool more = input.refillIfEmpty(available, next);
        stream.next_in = more ? next : nullptr;
        stream.avail_in = more ? available : 0;
        std::size_t offered = stream.avail_in;
        stream.next_out = block.data();
        stream.avail_out = block.size();
        status = lzma_code(&stream, more ? LZMA_RUN : LZMA_FINISH);
        std::size_t consumed = offered - stream.avail_in;
        next += consumed;
        available -= consumed;
        if (status != LZMA_OK && status != LZMA_STREAM_END) {
            setError(error, kXZTexts.streamFailed, int(status));
            return false;
        }
        switch (output.deliver(block.data(), block.size() - stream.avail_out)) {
        case OutputGuard::Continue:
            break;
        case OutputGuard::Stopped:
            return true;
        case OutputGuard::OverLimit:
            setError(error, kXZTexts.streamFailed, int(LZMA_MEMLIMIT_ERROR));
            return false;
        }
        if (status == LZMA_STREAM_END)
            return true;
    }
}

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
    case CompressionFormat::BZip2:
        return decompressBZip2(source, output, error);
    case CompressionFormat::GZip:
        return decompressGZip(source, output, error);
    case CompressionFormat::XZ:
        break;
    }
    return decompressXZ(source, output, error, threads);
}

} // namespace tessaline
