#pragma once
// How much of a dpkg status file the application reads. The file lies in the device root, which
// a package may write: a forged status of millions of stanzas must not take the application's
// memory or hold its start. A large real system lists about 5,000 packages in 5 to 10 MiB
// (about a kilobyte a stanza); the limits leave ten times that room and more.

#include "platform/FileSystem.h"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessaline::DpkgStatusLimits {

inline constexpr std::uint64_t kMaximumBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaximumPackages = 100000;

// The bytes of the status file at `path` (through FileSystem, so never through a link out of
// the device root): nothing when it cannot be opened, is not a regular file (the open never
// waits on a FIFO) or holds more than kMaximumBytes, which sets `tooLarge` and is found from
// the open file's size before anything is read, or while reading when the file grows.
std::optional<std::string> readStatusFile(const FileSystem::Location& path, bool* tooLarge = nullptr);

// A digest of the same bytes, read a block at a time instead of held whole (the unchanged start
// only compares it with the one noted before): nothing whenever readStatusFile reads nothing.
std::optional<std::uint64_t> statusFileDigest(const FileSystem::Location& path);

} // namespace tessaline::DpkgStatusLimits
