#pragma once
// Decompression of downloaded index files (bzip2, gzip, xz and lzma-alone) and recognition of
// compressed data by its first bytes. Stateless; callable from any thread.
//
// The buffer forms keep the convention their callers rely on: on failure they return the input
// unchanged and set an error text; callers tell success from failure by that text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaline {

using ByteBuffer = std::vector<std::uint8_t>;

enum class CompressionFormat {
    BZip2,
    GZip,
    XZ, // the xz container and the older lzma-alone format, told apart by the decoder
};

struct Compression {
    // Recognition by magic number; false when the data is shorter than the bytes inspected.
    static bool isBZippedData(const std::uint8_t* data, std::size_t size);
    static bool isGZippedData(const std::uint8_t* data, std::size_t size);
    static bool isXZippedData(const std::uint8_t* data, std::size_t size);
    static bool isLZMAZippedData(const std::uint8_t* data, std::size_t size);
    static bool isBZippedData(const ByteBuffer& data) { return isBZippedData(data.data(), data.size()); }
    static bool isGZippedData(const ByteBuffer& data) { return isGZippedData(data.data(), data.size()); }
    static bool isXZippedData(const ByteBuffer& data) { return isXZippedData(data.data(), data.size()); }
    static bool isLZMAZippedData(const ByteBuffer& data) { return isLZMAZippedData(data.data(), data.size()); }

    // The decompressed bytes, or `data` itself with `error` set (error may be null).
    static ByteBuffer BZunzippedData(const ByteBuffer& data, std::string* error = nullptr);
    static ByteBuffer GZunzippedData(const ByteBuffer& data, std::string* error = nullptr);
    // Decodes both the xz container and lzma-alone ("Packages.lzma").
    static ByteBuffer XZunzippedData(const ByteBuffer& data, std::string* error = nullptr);

    // How much output one input may expand to before it counts as a decompression bomb:
    // 200 times the input, at least 64 MiB and at most 1 GiB.
    static std::size_t defaultOutputLimit(std::size_t inputSize);

    // Reads compressed bytes into the buffer, returns how many (0 at the end of the input).
    using Source = std::function<std::size_t(std::uint8_t* buffer, std::size_t capacity)>;
    // Receives decompressed bytes; returning false stops decompression (not an error).
    using Sink = std::function<bool(const std::uint8_t* bytes, std::size_t size)>;

    // Streams `source` through the decoder into `sink` without holding the whole output.
    // Input that ends before the end of the compressed stream, corrupt input and output beyond
    // `outputLimit` fail with the format's stream-failure text. Concatenated streams (as
    // parallel compressors write them) are decoded one after the other.
    // `threads` above 1 decodes the blocks of an xz file on that many threads when they fit a
    // budget of 16 MiB (each thread holds one block's output; larger blocks are decoded on one
    // thread); only worth it for a file of several blocks (see xzBlockCount), and only for the
    // xz container.
    static bool decompress(CompressionFormat format, const Source& source, const Sink& sink,
        std::size_t outputLimit, std::string* error, unsigned threads = 1);

    // The number of blocks the last stream of an xz file holds, read from the end of the file
    // (`tail`: up to its last bytes, `tailSize` of them, `fileSize` the whole file's): 0 when the
    // end is not an xz stream's footer and index.
    static std::uint64_t xzBlockCount(const std::uint8_t* tail, std::size_t tailSize, std::uint64_t fileSize);
};

} // namespace tessaline
