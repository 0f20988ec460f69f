#pragma once
// The machine's own Debian index (after apt-get update), decompressed into a temporary folder:
// the real-world input of the Debian benchmarks.

#include "framework/data/Compression.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <vector>

namespace bench {

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The processor time of the calling thread, in seconds. Where both sides run in this thread,
// timing each by it leaves out the time the shared machine gives to other processes, which
// wall time charges at random to whichever side was running.
inline double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Decodes `size` bytes in `format` the way a refresh reads an index: the output is handed on in
// blocks and none of it kept. Answers the number of bytes decoded, or -1 with `error` set.
inline long long decodeToNothing(tessaline::CompressionFormat format, const std::uint8_t* data, std::size_t size, std::string* error)
{
    std::size_t offset = 0;
    long long total = 0;
    const bool ok = tessaline::Compression::decompress(format,
        [&](std::uint8_t* buffer, std::size_t capacity) {
            const std::size_t count = std::min(capacity, size - offset);
            std::memcpy(buffer, data + offset, count);
            offset += count;
            return count;
        },
        [&](const std::uint8_t*, std::size_t produced) {
            total += static_cast<long long>(produced);
            return true;
        },
        SIZE_MAX, error);
    return ok ? total : -1;
}

// Runs a shell command and answers its wall time, or a negative number when it failed.
inline double timeCommand(const std::string& command)
{
    auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    double seconds = secondsSince(start);
    return status == 0 ? seconds : -1;
}

class DebianIndex {
public:
    // Finds the biggest *_Packages.lz4 list and decompresses it; `ok()` tells whether it worked.
    DebianIndex()
    {
        std::error_code error;
        std::filesystem::path best;
        for (const auto& entry : std::filesystem::directory_iterator("/var/lib/apt/lists", error)) {
            std::string name = entry.path().filename().string();
            if (name.size() > 13 && name.compare(name.size() - 13, 13, "_Packages.lz4") == 0
                && (best.empty() || entry.file_size() > std::filesystem::file_size(best)))
                best = entry.path();
        }
        if (best.empty()) {
            std::fprintf(stderr, "No package lists in /var/lib/apt/lists: run apt-get update first.\n");
            return;
        }
        char pattern[] = "/tmp/tessaline-bench-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        m_folder = pattern;
        m_plain = m_folder + "/Packages";
        if (std::system(("lz4 -dcq '" + best.string() + "' > '" + m_plain + "'").c_str()) != 0) {
            std::fprintf(stderr, "lz4 could not decompress %s (apt-get install lz4).\n", best.c_str());
            m_plain.clear();
            return;
        }
        m_source = best.string();
    }
    ~DebianIndex()
    {
        if (!m_folder.empty()) {
            std::error_code error;
            std::filesystem::remove_all(m_folder, error);
        }
    }

    bool ok() const { return !m_plain.empty(); }
    const std::string& folder() const { return m_folder; }
    const std::string& plainPath() const { return m_plain; }
    const std::string& sourceList() const { return m_source; }

    std::string text() const
    {
        std::ifstream file(m_plain, std::ios::binary);
        std::stringstream buffer;
        buffer << file.rdbuf();
        return buffer.str();
    }

    // Every "Version: " value in file order.
    std::vector<std::string> versions() const
    {
        std::vector<std::string> versions;
        std::ifstream file(m_plain, std::ios::binary);
        std::string line;
        while (std::getline(file, line)) {
            if (line.rfind("Version: ", 0) == 0)
                versions.push_back(line.substr(9));
        }
        return versions;
    }

private:
    std::string m_folder;
    std::string m_plain;
    std::string m_source;
};

} // namespace bench
