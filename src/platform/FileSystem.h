#pragma once
// Files the application owns: every write goes to a temporary file in the same folder that
// replaces the old file by rename, so a crash never leaves half a file behind.

#include "platform/Value.h"
#include "platform/ZPError.h"

#include <optional>
#include <string>
#include <vector>

namespace tessaline::FileSystem {

// Writes the bytes to `path` atomically (temporary file, fsync, rename). Creates no folders.
std::optional<ZPError> writeAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Writes in place (truncate and write), for callers that ask for a non-atomic write.
std::optional<ZPError> writeInPlace(const std::string& path, std::string_view bytes);
std::optional<std::string> readFile(const std::string& path);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
bool isSymlink(const std::string& path);
// Creates the folder and its parents; true when it exists afterwards.
bool createDirectories(const std::string& path, unsigned mode = 0755);
// Removes a file, or a folder with everything in it; true when nothing is left.
bool removeAll(const std::string& path);
// The names (not paths) of a folder's entries, sorted; empty when it cannot be read.
std::vector<std::string> contentsOfDirectory(const std::string& path);
std::optional<Date> modificationDate(const std::string& path);
// The birth time when the file system records one, else the status-change time.
std::optional<Date> creationDate(const std::string& path);
std::optional<std::uint64_t> fileSize(const std::string& path);

// The user's data folder: $XDG_DATA_HOME, else ~/.local/share (/tmp without a home).
std::string userDataFolder();

std::string joinPath(const std::string& folder, const std::string& name);
std::string lastPathComponent(const std::string& path);
std::string deletingLastPathComponent(const std::string& path);
std::string pathExtension(const std::string& path);

} // namespace tessaline::FileSystem
