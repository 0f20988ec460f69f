// Decompressing the machine's Debian index recompressed as xz, lzma, bzip2 and gzip, beside the
// command-line tools; and the peak memory of streaming the .xz straight into the parser.
#include "debian_index.h"

#include "database/parsing/ZPParsingUtility.h"
#include "framework/data/Compression.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace tessaline;

namespace {

ByteBuffer readAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return ByteBuffer(std::istreambuf_iterator<char>(file), {});
}

// Peak resident memory (bytes) of a child process that runs `work`.
long peakMemoryOf(const std::function<bool()>& work)
{
    pid_t child = fork();
    if (child == 0)
        _exit(work() ? 0 : 1);
    int status = 0;
    rusage usage {};
    if (wait4(child, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss * 1024L;
}

} // namespace

int main()
{
    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    const std::string plain = index.plainPath();
    const std::uintmax_t plainSize = std::filesystem::file_size(plain);
    struct Format {
        const char* name;
        const char* compress;   // shell command writing <plain>.<ext>
        const char* decompress; // the tool's own decompression, for comparison
        ByteBuffer (*ours)(const ByteBuffer&, std::string*);
    };
    const Format formats[] = {
        {"xz", "xz -T0 -6 -k", "xz -dc", Compression::XZunzippedData},
        {"lzma", "xz --format=lzma -3 -k", "xz --format=lzma -dc", Compression::XZunzippedData},
        {"bz2", "bzip2 -9 -k", "bzip2 -dc", Compression::BZunzippedData},
        {"gz", "gzip -9 -k", "gzip -dc", Compression::GZunzippedData},
    };
    std::printf("Decompressing %s (%.1f MB plain)\n", index.sourceList().c_str(), double(plainSize) / 1e6);
    for (const Format& format : formats) {
        std::string compressed = plain + "." + format.name;
        std::string command = std::string(format.compress) + (std::string(format.name) == "lzma" ? " --suffix=.lzma" : "")
            + " '" + plain + "'";
        if (std::system(command.c_str()) != 0 || !std::filesystem::exists(compressed)) {
            std::printf("  %-5s could not be made (%s)\n", format.name, format.compress);
            continue;
        }
        ByteBuffer data = readAll(compressed);
        CompressionFormat kind = std::string(format.name) == "bz2" ? CompressionFormat::BZip2
            : std::string(format.name) == "gz"                    ? CompressionFormat::GZip
                                                                  : CompressionFormat::XZ;
        // Decoding alone, as the tool does: output handed on in blocks, nothing kept.
        double streamed = 1e9;
        bool streamedAll = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string error;
            auto start = std::chrono::steady_clock::now();
            const long long total = bench::decodeToNothing(kind, data.data(), data.size(), &error);
            streamed = std::min(streamed, bench::secondsSince(start));
            streamedAll = total == static_cast<long long>(plainSize);
        }
        // The buffer form: the whole output in one fresh buffer.
        double buffered = 1e9;
        bool same = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string error;
            auto start = std::chrono::steady_clock::now();
            ByteBuffer result = format.ours(data, &error);
            buffered = std::min(buffered, bench::secondsSince(start));
            same = error.empty() && result.size() == plainSize;
        }
        double tool = 1e9;
        for (int attempt = 0; attempt < 3; ++attempt) {
            double seconds = bench::timeCommand(std::string(format.decompress) + " '" + compressed + "' > /dev/null");
            if (seconds >= 0)
                tool = std::min(tool, seconds);
        }
        std::printf("  %-5s %5.1f MB: %-20s %.3f s; ours streamed %.3f s (%.2fx), into one buffer %.3f s (%.2fx)%s\n",
            format.name, double(data.size()) / 1e6, format.decompress, tool, streamed, streamed / tool, buffered,
            buffered / tool, same && streamedAll ? "" : "  (OUTPUT DIFFERS)");
    }

    // Streaming: the decoder feeds the parser, so the text is never held whole.
    std::size_t stanzas = 0;
    long peak = peakMemoryOf([&] {
        std::string error;
        return ZPParsingUtility::enumeratePackagesOfCompressedFileAtPath(plain + ".xz",
            [&](Dictionary&& stanza) { stanzas += !stanza.empty(); }, &error);
    });
    // For scale: the same child reading the plain text into memory first.
    long wholeText = peakMemoryOf([&] { return readAll(plain).size() == plainSize; });
    auto start = std::chrono::steady_clock::now();
    std::string error;
    ZPParsingUtility::enumeratePackagesOfCompressedFileAtPath(plain + ".xz", [&](Dictionary&& stanza) { stanzas += !stanza.empty(); }, &error);
    double streamed = bench::secondsSince(start);
    std::printf("Streaming Packages.xz into the parser: %.3f s, %zu stanzas\n", streamed, stanzas);
    std::printf("  peak memory: %.1f MB = %.2fx the decompressed size (goal < 2x); holding the text alone: %.1f MB\n",
        double(peak) / 1e6, double(peak) / double(plainSize), double(wholeText) / 1e6);
    return 0;
}
