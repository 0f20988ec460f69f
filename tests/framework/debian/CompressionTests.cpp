/*
 * Checks the decompression of gzip, bzip2, xz and lzma-alone data against streams made on the spot
 * by zlib, libbz2 and liblzma. The helpers compress a generated package index, and a table pairs
 * each compressor with its decompressor and error texts, so one loop body serves the four formats.
 * The one-call decompressors hand back decoded bytes, or their own input plus an error text on
 * failure; the streaming call pulls from a source callback, pushes to a sink and answers with a
 * bool. Later tests cover output limits, multi-block xz on threads and recognition by leading
 * bytes.
 */
#include "framework/data/Compression.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace tessaline;

namespace {

// A Packages-like text with some randomness, so compressed forms are not trivially small.
ByteBuffer sampleIndex(std::size_t stanzas = 400)
{
    // The fixed seed makes repeated calls agree: the text for 50 stanzas is the beginning of the
    // text for 70, and a failure can be reproduced.
    std::mt19937 random(42);
    std::string text;
    for (std::size_t i = 0; i < stanzas; ++i) {
        text += "Package: com.example.package" + std::to_string(i) + "\n";
        text += "Version: 1." + std::to_string(random() % 100) + "-" + std::to_string(random() % 9) + "\n";
        text += "Description: package number " + std::to_string(random()) + "\n long text\n\n";
    }
    return ByteBuffer(text.begin(), text.end());
}

// Compresses in a single deflate call, which works only because the output buffer is sized for the
// worst case beforehand.
ByteBuffer gzipped(const ByteBuffer& plain, int level)
{
    z_stream stream {};
    // A window value of 31 is 15 + 16: a 32 KiB window, with 16 added to ask zlib for a gzip
    // header and trailer instead of the zlib ones.
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is asked for after the init, since it depends on the level and wrapper chosen
    // there.
    ByteBuffer out(deflateBound(&stream, plain.size()) + 64);
    stream.next_in = const_cast<Bytef*>(plain.data());
    stream.avail_in = uInt(plain.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    // Anything but Z_STREAM_END would mean the buffer ran out before the trailer was written.
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

ByteBuffer bzipped(const ByteBuffer& plain, int level)
{
    // bzip2 can enlarge data it cannot compress, by up to 1% plus 600 bytes, so the buffer leaves
    // more than that.
    ByteBuffer out(plain.size() + plain.size() / 100 + 1024);
    // The length goes in as the capacity and comes back as the number of bytes written, which the
    // resize below relies on.
    unsigned length = unsigned(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                  const_cast<char*>(reinterpret_cast<const char*>(plain.data())), unsigned(plain.size()), level, 0, 0),
        BZ_OK);
    out.resize(length);
    return out;
}

// With `alone` set it writes the older .lzma form, otherwise an .xz stream with a CRC64 check.
// Both end in the same single lzma_code call, so the output buffer must hold the entire result.
ByteBuffer lzmaEncoded(const ByteBuffer& plain, bool alone, unsigned preset = 6)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    if (alone) {
        lzma_options_lzma options;
        lzma_lzma_preset(&options, preset);
        EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
    } else {
        EXPECT_EQ(lzma_easy_encoder(&stream, preset, LZMA_CHECK_CRC64), LZMA_OK);
    }
    ByteBuffer out(plain.size() + 4096);
    stream.next_in = plain.data();
    stream.avail_in = plain.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    // LZMA_OK here would mean that output was still waiting for room, so only LZMA_STREAM_END
    // counts as complete.
    EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(stream.total_out);
    lzma_end(&stream);
    return out;
}

// These one-argument overloads exist so that the names fit the `compress` pointer of FormatCase,
// whose type selects them; a default argument on `level` would not change the function's type.
ByteBuffer gzipped(const ByteBuffer& plain) { return gzipped(plain, 6); }
ByteBuffer bzipped(const ByteBuffer& plain) { return bzipped(plain, 9); }

ByteBuffer truncated(ByteBuffer data)
{
    // Keeps the first two thirds, 6 bytes of 9 for example: the magic at the start survives and
    // the end of the stream is lost, so the failure comes from decoding and not from recognition.
    data.resize(data.size() * 2 / 3);
    return data;
}

using Decompressor = ByteBuffer (*)(const ByteBuffer&, std::string*);

// The `notRecognised` text is compared whole, while `streamFailedPrefix` stops at the opening
// bracket because the code after it varies.
struct FormatCase {
    const char* name;
    Decompressor decompressor;
    ByteBuffer (*compress)(const ByteBuffer&);
    const char* notRecognised;
    const char* streamFailedPrefix;
};

// The xz and lzma rows share one decompressor, which has to tell the two containers apart by
// itself. Their lambdas capture nothing and therefore convert to plain function pointers.
const FormatCase kFormats[] = {
    {"gzip", Compression::GZunzippedData, gzipped, "This is not a valid GZ compressed file", "GZ Decompression stream failed with error code: ("},
    {"bzip2", Compression::BZunzippedData, bzipped, "This is not a valid BZ2 compressed file", "BZ2 Decompression stream failed with error code: ("},
    {"xz", Compression::XZunzippedData, [](const ByteBuffer& plain) { return lzmaEncoded(plain, false); },
        "This is not a valid LZMA(XZ) compressed file", "LZMA(XZ) Decompression stream failed with error code: ("},
    {"lzma", Compression::XZunzippedData, [](const ByteBuffer& plain) { return lzmaEncoded(plain, true); },
        "This is not a valid LZMA(XZ) compressed file", "LZMA(XZ) Decompression stream failed with error code: ("},
};

TEST(Compression, EachFormatRoundTripsByteForByte)
{
    const ByteBuffer plain = sampleIndex();
    for (const FormatCase& format : kFormats) {
        SCOPED_TRACE(format.name);
        ByteBuffer compressed = format.compress(plain);
        // Starts non-empty so that the test also proves that success clears an earlier text.
        std::string error = "stale";
        ByteBuffer result = format.decompressor(compressed, &error);
        EXPECT_EQ(error, "");
        EXPECT_TRUE(result == plain);
    }
}

TEST(Compression, FailuresReturnTheInputWithTheErrorText)
{
    const ByteBuffer plain = sampleIndex();
    for (const FormatCase& format : kFormats) {
        SCOPED_TRACE(format.name);
        std::string error;
        ByteBuffer empty;
        // Empty input counts as not recognised, and since failures return the input, the result is
        // empty too.
        EXPECT_TRUE(format.decompressor(empty, &error).empty());
        EXPECT_EQ(error, format.notRecognised);

        ByteBuffer cut = truncated(format.compress(plain));
        error.clear();
        ByteBuffer result = format.decompressor(cut, &error);
        EXPECT_TRUE(result == cut) << "a truncated stream must give the input back";
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        EXPECT_EQ(error.rfind(format.streamFailedPrefix, 0), 0u) << error;
        EXPECT_EQ(error.back(), ')') << error;
    }
    // Plain text is not recognised by the magic tests of bzip2 and gzip.
    std::string error;
    EXPECT_TRUE(Compression::GZunzippedData(plain, &error) == plain);
    EXPECT_EQ(error, "This is not a valid GZ compressed file");
    EXPECT_TRUE(Compression::BZunzippedData(plain, &error) == plain);
    EXPECT_EQ(error, "This is not a valid BZ2 compressed file");
    // The xz decoder recognises by decoding: plain text fails as a stream.
    EXPECT_TRUE(Compression::XZunzippedData(plain, &error) == plain);
    EXPECT_EQ(error.rfind("LZMA(XZ) Decompression stream failed with error code: (", 0), 0u) << error;
    // No error pointer is fine too.
    EXPECT_TRUE(Compression::XZunzippedData(plain) == plain);
}

TEST(Compression, GarbageAfterTheMagicIsAStreamFailure)
{
    // "BZh9" is a complete bzip2 header, but "xyz" cannot start a block. Recognition succeeds and
    // the decoder fails, which gives the other error text.
    ByteBuffer garbage = {'B', 'Z', 'h', '9', 'x', 'y', 'z', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::string error;
    EXPECT_TRUE(Compression::BZunzippedData(garbage, &error) == garbage);
    EXPECT_EQ(error.rfind("BZ2 Decompression stream failed with error code: (", 0), 0u) << error;

    // The first ten bytes form a valid gzip header. The 0xFF after it has its three lowest bits
    // set: a final block of type 3, which deflate reserves, so decoding stops there.
    ByteBuffer gzipGarbage = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(Compression::GZunzippedData(gzipGarbage, &error) == gzipGarbage);
    EXPECT_EQ(error.rfind("GZ Decompression stream failed with error code: (", 0), 0u) << error;
}

// Files joined end to end are valid gzip, bzip2 and xz, so a decoder that stops at the first end
// of stream would lose the second index without an error.
TEST(Compression, ConcatenatedStreamsAreDecodedWhole)
{
    const ByteBuffer first = sampleIndex(50);
    const ByteBuffer second = sampleIndex(70);
    ByteBuffer expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    for (const FormatCase& format : kFormats) {
        if (std::string(format.name) == "lzma")
            continue; // lzma-alone has no notion of several streams
        SCOPED_TRACE(format.name);
        ByteBuffer joined = format.compress(first);
        ByteBuffer tail = format.compress(second);
        joined.insert(joined.end(), tail.begin(), tail.end());
        std::string error;
        EXPECT_TRUE(format.decompressor(joined, &error) == expected);
        EXPECT_EQ(error, "");
    }
}

TEST(Compression, DecompressionBombsAreRefused)
{
    // 70 MiB of zeros, far beyond 200 times the compressed size and beyond the 64 MiB floor.
    const ByteBuffer zeros(70u << 20, 0);
    struct Bomb {
        const char* name;
        Decompressor decompressor;
        ByteBuffer data;
        const char* streamFailedPrefix;
    };
    // Even the fastest settings shrink zeros enough here; the assert in the loop verifies it for
    // each row.
    const Bomb bombs[] = {
        {"gzip", Compression::GZunzippedData, gzipped(zeros, 1), "GZ Decompression stream failed with error code: ("},
        {"bzip2", Compression::BZunzippedData, bzipped(zeros, 1), "BZ2 Decompression stream failed with error code: ("},
        {"xz", Compression::XZunzippedData, lzmaEncoded(zeros, false, 0), "LZMA(XZ) Decompression stream failed with error code: ("},
    };
    for (const Bomb& bomb : bombs) {
        SCOPED_TRACE(bomb.name);
        // Guards the sample itself: 70 MiB is 73,400,320 bytes, so the compressed form may have at
        // most 367,001. A larger one would be entitled to the whole output, and the refusal below
        // would prove nothing.
        ASSERT_LT(bomb.data.size() * 200, zeros.size());
        std::string error;
        ByteBuffer result = bomb.decompressor(bomb.data, &error);
        // The caller gets the compressed input back, not the part decoded before the limit was
        // reached.
        EXPECT_TRUE(result == bomb.data);
        EXPECT_EQ(error.rfind(bomb.streamFailedPrefix, 0), 0u) << error;
    }
}

TEST(Compression, StreamingStopsAtTheLimitAndWhenTheSinkSaysSo)
{
    const ByteBuffer plain = sampleIndex();
    ByteBuffer compressed = gzipped(plain);
    // The source advances the caller's `offset`, so setting that to 0 is enough to read the same
    // data again. Once all bytes are handed out the count is 0, which tells the decoder that the
    // input has ended.
    auto makeSource = [&](std::size_t& offset) {
        return Compression::Source([&](std::uint8_t* buffer, std::size_t capacity) {
            // Small reads, to cross input boundaries inside the stream.
            std::size_t count = std::min({capacity, compressed.size() - offset, std::size_t(7)});
            std::copy_n(compressed.begin() + long(offset), count, buffer);
            offset += count;
            return count;
        });
    };
    std::size_t offset = 0;
    ByteBuffer collected;
    std::string error;
    EXPECT_TRUE(Compression::decompress(CompressionFormat::GZip, makeSource(offset),
        [&](const std::uint8_t* bytes, std::size_t size) {
            collected.insert(collected.end(), bytes, bytes + size);
            return true;
        },
        SIZE_MAX, &error));
    EXPECT_TRUE(collected == plain);

    offset = 0;
    // One byte less than the text needs must already fail, even though the sink accepts
    // everything.
    EXPECT_FALSE(Compression::decompress(CompressionFormat::GZip, makeSource(offset),
        [](const std::uint8_t*, std::size_t) { return true; }, plain.size() - 1, &error));
    EXPECT_EQ(error.rfind("GZ Decompression stream failed", 0), 0u) << error;

    offset = 0;
    int calls = 0;
    EXPECT_TRUE(Compression::decompress(CompressionFormat::GZip, makeSource(offset),
        [&](const std::uint8_t*, std::size_t) { return ++calls < 1; }, SIZE_MAX, &error));
    EXPECT_EQ(calls, 1);
}

// xz written by a parallel compressor: blocks of `blockSize` bytes of input.
ByteBuffer xzInBlocks(const ByteBuffer& plain, std::uint64_t blockSize)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    // The zeroed rest matters: with no filter chain given, liblzma falls back to the preset, and a
    // timeout of 0 turns the time limit off.
    lzma_mt options {};
    options.threads = 2;
    options.block_size = blockSize;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC64;
    EXPECT_EQ(lzma_stream_encoder_mt(&stream, &options), LZMA_OK);
    ByteBuffer out(plain.size() + 65536);
    stream.next_in = plain.data();
    stream.avail_in = plain.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret status;
    // The threaded encoder may return LZMA_OK before it is done, so it is called until another
    // status appears; the check after the loop tells the end from an error.
    while ((status = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK) { }
    EXPECT_EQ(status, LZMA_STREAM_END);
    out.resize(stream.total_out);
    lzma_end(&stream);
    return out;
}

// The block count decides whether an index is decoded on several threads; both ways give the
// same bytes, and a file whose end is no xz index counts no blocks.
TEST(Compression, XZBlocksAreCountedAndDecodedOnThreads)
{
    const ByteBuffer plain = sampleIndex(4000);
    ByteBuffer padded = xzInBlocks(plain, 16 << 10);
    // The xz format allows zero bytes after a stream in multiples of four, so these eight must not
    // hide the index from the count.
    padded.insert(padded.end(), 8, 0);
    const ByteBuffer garbage(100, 7);
    // The expected count rounds up: 40,000 bytes in blocks of 16,384 give (40,000 + 16,383) /
    // 16,384 = 3. In the row with a tail of 20, the 12-byte stream footer leaves only 8 bytes for
    // an index that has a record for each block.
    const struct {
        const char* name;
        ByteBuffer data;
        std::uint64_t blocks; // 0: not counted
        std::size_t tail; // bytes of the end shown to the count (0: all)
    } rows[] = {
        { "one block", lzmaEncoded(plain, false), 1, 0 },
        { "blocks of 16 KiB", xzInBlocks(plain, 16 << 10), (plain.size() + (16 << 10) - 1) / (16 << 10), 0 },
        { "padded after the stream", padded, (plain.size() + (16 << 10) - 1) / (16 << 10), 0 },
        { "a tail shorter than the index", xzInBlocks(plain, 16 << 10), 0, 20 },
        { "lzma-alone", lzmaEncoded(plain, true), 0, 0 },
        { "not compressed", garbage, 0, 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t tail = row.tail ? row.tail : row.data.size();
        // The count sees only the last `tail` bytes but is also told the size of the whole file.
        EXPECT_EQ(Compression::xzBlockCount(row.data.data() + row.data.size() - tail, tail, row.data.size()), row.blocks);
        // Rows without a count end here, including the short-tail one, whose data is still valid
        // xz.
        if (row.blocks == 0)
            continue;
        // More than four blocks of input, so that two threads really have separate blocks to
        // share.
        ASSERT_GT(plain.size(), 4u * (16 << 10));
        for (unsigned threads : { 1u, 2u }) {
            std::size_t offset = 0;
            ByteBuffer collected;
            std::string error;
            EXPECT_TRUE(Compression::decompress(CompressionFormat::XZ,
                [&](std::uint8_t* buffer, std::size_t capacity) {
                    const std::size_t count = std::min(capacity, row.data.size() - offset);
                    std::copy_n(row.data.begin() + long(offset), count, buffer);
                    offset += count;
                    return count;
                },
                [&](const std::uint8_t* bytes, std::size_t size) {
                    collected.insert(collected.end(), bytes, bytes + size);
                    return true;
                },
                SIZE_MAX, &error, threads))
                << error;
            EXPECT_TRUE(collected == plain) << threads << " threads";
        }
        // Damage is found on threads as on one.
        ByteBuffer damaged = row.data;
        // The XOR flips four bits, so the byte is certain to change, and the middle of the file
        // lies in compressed data rather than in the header or index.
        damaged[damaged.size() / 2] ^= 0x55;
        std::size_t offset = 0;
        std::string error;
        EXPECT_FALSE(Compression::decompress(CompressionFormat::XZ,
            [&](std::uint8_t* buffer, std::size_t capacity) {
                const std::size_t count = std::min(capacity, damaged.size() - offset);
                std::copy_n(damaged.begin() + long(offset), count, buffer);
                offset += count;
                return count;
            },
            [](const std::uint8_t*, std::size_t) { return true; }, SIZE_MAX, &error, 2));
    }
}

TEST(Compression, MagicTests)
{
    struct Row {
        ByteBuffer data;
        bool bzip2, gzip, xz, lzma;
    };
    // Near misses sit beside the matches: "BZ" without the "h", a gzip method byte of 7 instead of
    // 8, and five of the six xz bytes, which must not pass as lzma either.
    const Row rows[] = {
        {{'B', 'Z', 'h'}, true, false, false, false},
        {{'B', 'Z'}, false, false, false, false},
        {{0x1F, 0x8B, 0x08, 0x00}, false, true, false, false},
        {{0x1F, 0x8B, 0x07}, false, false, false, false},
        {{0xFD, '7', 'z', 'X', 'Z', 0x00}, false, false, true, false},
        {{0xFD, '7', 'z', 'X', 'Z'}, false, false, false, false},
        {{0xFD, 0x00, 0x00}, false, false, false, true},
        {{}, false, false, false, false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        // All four tests run on each row, so a match for one format is also checked as a refusal
        // by the others.
        EXPECT_EQ(Compression::isBZippedData(rows[i].data), rows[i].bzip2);
        EXPECT_EQ(Compression::isGZippedData(rows[i].data), rows[i].gzip);
        EXPECT_EQ(Compression::isXZippedData(rows[i].data), rows[i].xz);
        EXPECT_EQ(Compression::isLZMAZippedData(rows[i].data), rows[i].lzma);
    }
}

TEST(Compression, OutputLimitIsGenerousButBounded)
{
    // The limit is 200 times the input, held between 64 MiB and 1 GiB: an empty input gets the
    // floor, 1 MiB gets 200 MiB, and 100 MiB would get 20,000 MiB but is cut to 1 GiB.
    EXPECT_EQ(Compression::defaultOutputLimit(0), std::size_t(64) << 20);
    EXPECT_EQ(Compression::defaultOutputLimit(1u << 20), std::size_t(200) << 20);
    EXPECT_EQ(Compression::defaultOutputLimit(std::size_t(100) << 20), std::size_t(1) << 30);
}

} // namespace
