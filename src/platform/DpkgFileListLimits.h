#pragma once
// How much of dpkg's lists of installed files ("<package>.list" in dpkg's info folder) the
// application reads. The folder lies in the device root, which a package may write: a list may
// be a link to another file, a FIFO, a huge sparse file or one file linked under many names, and
// none of that may take the application's memory, its start or its store's disk. A real package
// of 100,000 files has a list of a few MiB (the largest lists of a full desktop system are about
// 4 MiB; a whole system's lists, some 10 to 50 MiB); the limits leave room above that.

#include "platform/FileSystem.h"
#include "platform/Value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tessaline::DpkgFileListLimits {

// One list.
inline constexpr std::uint64_t kMaximumBytes = 16ull * 1024 * 1024;
inline constexpr std::size_t kMaximumLines = 250000;
// A path longer than the system's own limit names no file.
inline constexpr std::size_t kMaximumLineBytes = 4096;
// All the lists one synchronisation reads (or keeps from an earlier read) together.
inline constexpr std::uint64_t kMaximumBytesPerRead = 128ull * 1024 * 1024;
inline constexpr std::size_t kMaximumLinesPerRead = 2000000;

// What is left of one synchronisation's allowance; each list accepted takes its share.
struct Allowance {
    std::uint64_t bytes = kMaximumBytesPerRead;
    std::size_t lines = kMaximumLinesPerRead;
};

// Opens the list at `path` (through FileSystem, so within the device root, the last component
// never followed when it is a link, never waiting on a FIFO): the descriptor, or -1 with errno.
int openList(const FileSystem::Location& path);

// Why the open file described by `info` is not read, or nothing: anything but a regular file, a
// file linked under more than one name (a package's list has its own), a file past kMaximumBytes,
// one past what is left of `allowance`, and a sparse file (far fewer blocks than its length).
// Decided from the file's status alone, before any of it is read.
std::optional<std::string> refusalOf(const struct stat& info, const Allowance& allowance);

// Reads the open list a block at a time into its lines, as dpkg wrote them one path a line (the
// text after the last line feed is a last line, empty when the file ends with one). Stops and
// gives the reason when the file holds more bytes, lines or a longer line than the limits and
// `allowance` leave. The bytes read are taken from `allowance` either way, the lines when it
// succeeds.
std::optional<std::string> readLines(int fd, std::vector<std::string>& lines, Allowance& allowance);

// The birth time of the open file when its file system records one, else its status-change time.
std::optional<Date> creationDate(int fd);

// Everything above in one call, for a single list: the lines, or nothing with the reason in
// `refusal` (empty when the list does not exist).
std::optional<std::vector<std::string>> readList(const FileSystem::Location& path, std::string* refusal = nullptr);

} // namespace tessaline::DpkgFileListLimits
