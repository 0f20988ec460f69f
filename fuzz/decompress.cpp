// Runs arbitrary bytes through the three decompressors: each must either decode or give the
// input back with an error text, never crash or spin.
#include "framework/data/Compression.h"

#include <cstdint>
#include <cstdlib>

using namespace tessaline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte picks a format whose magic is put in front, so the decoders get past it.
    if (size == 0)
        return 0;
    ByteBuffer input;
    switch (data[0] % 4) {
    case 0:
        input = {'B', 'Z', 'h'};
        break;
    case 1:
        input = {0x1F, 0x8B, 0x08};
        break;
    case 2:
        input = {0xFD, '7', 'z', 'X', 'Z', 0x00};
        break;
    default:
        break;
    }
    input.insert(input.end(), data + 1, data + size);
    for (auto decompressor : {Compression::BZunzippedData, Compression::GZunzippedData, Compression::XZunzippedData}) {
        std::string error;
        ByteBuffer output = decompressor(input, &error);
        if (!error.empty() && output != input)
            std::abort(); // a failure gives the input back unchanged
    }
    return 0;
}
