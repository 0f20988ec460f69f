// Runs arbitrary bytes, behind the xz magic, through the streaming xz decoder on one thread and
// the threaded one: both end, and agree on whether the input decodes and on its bytes.
#include "framework/data/Compression.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaline;

namespace {
bool decode(const ByteBuffer& input, unsigned threads, std::size_t piece, std::string& output)
{
    std::size_t offset = 0;
    auto source = [&](std::uint8_t* buffer, std::size_t capacity) {
        const std::size_t count = std::min({ capacity, piece, input.size() - offset });
        if (count)
            std::memcpy(buffer, input.data() + offset, count);
        offset += count;
        return count;
    };
    auto sink = [&](const std::uint8_t* bytes, std::size_t size) {
        output.append(reinterpret_cast<const char*>(bytes), size);
        return true;
    };
    std::string error;
    const bool ok = Compression::decompress(CompressionFormat::XZ, source, sink, std::size_t(16) << 20, &error, threads);
    if (ok != error.empty())
        std::abort();
    return ok;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    ByteBuffer input;
    if (data[0] & 1)
        input = { 0xFD, '7', 'z', 'X', 'Z', 0x00 };
    input.insert(input.end(), data + 1, data + size);
    const std::size_t piece = 1 + data[0] % 64;
    std::string streamed, threaded;
    const bool streamedOk = decode(input, 1, piece, streamed);
    const bool threadedOk = decode(input, 2, input.size() + 1, threaded);
    Compression::xzBlockCount(input.data(), input.size(), input.size());
    // The threaded decoder reads only the xz container; lzma-alone is the streaming one's.
    if (Compression::isXZippedData(input) && (streamedOk != threadedOk || (streamedOk && streamed != threaded)))
        std::abort();
    return 0;
}
