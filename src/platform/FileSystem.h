#pragma once
// Files the application owns: every write goes to a temporary file in the same folder that
// replaces the old file by rename, so a crash never leaves half a file behind.
// A path inside the device root resolves within the root (RootDirectory): a link a package
// planted there leads to the root's own files, never to the host's, and removal never follows one.

#include "platform/Value.h"
#include "platform/ZPError.h"

#include <optional>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace tessaline::FileSystem {

// Writes the bytes to `path` atomically (temporary file, fsync, rename). Creates no folders.
std::optional<ZPError> writeAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Writes in place (truncate and write), for callers that ask for a non-atomic write.
std::optional<ZPError> writeInPlace(const std::string& path, std::string_view bytes);
// The whole file; inside the device root only a regular file is read.
std::optional<std::string> readFile(const std::string& path);
// A regular file of at most `limit` bytes, read in one pass that stops at the limit (a file that
// grows between a size check and its read cannot slip past it). Fails with errno EFBIG when the
// file is longer, EINVAL when it is not a regular file (a FIFO is never waited on).
std::optional<std::string> readFile(const std::string& path, std::size_t limit);
// open(2): a descriptor, or -1 with errno set.
int openFile(const std::string& path, int flags, unsigned mode = 0644);
// Removes the entry itself (a file, a link or an empty folder).
bool removeFile(const std::string& path);
bool moveItem(const std::string& from, const std::string& to);
// A new file of a unique name in `folder` ("<prefix>XXXXXX<suffix>"), made with O_EXCL: its
// descriptor (read-write, mode 0600) and its path, or -1.
int createTemporaryFile(const std::string& folder, const std::string& prefix, const std::string& suffix, std::string& path);
// A new folder of a unique name in `folder` (mode 0700).
std::optional<std::string> createTemporaryFolder(const std::string& folder, const std::string& prefix);
// Copies a regular file to a new file (never over an existing one or through a link).
bool copyFile(const std::string& from, const std::string& to);
// chmod(2) of a regular file or a folder (never of what a link inside the device root points at).
bool setMode(const std::string& path, unsigned mode);
// For a file another library opens by name (SQLite): true unless the path lies in the device root
// and a link stands on the way to it or at its name.
bool isFreeOfLinks(const std::string& path);

bool exists(const std::string& path);
// stat(2), or lstat(2) when the last link is not to be followed.
bool status(const std::string& path, struct stat& info, bool followLastLink = true);
bool isDirectory(const std::string& path);
bool isSymlink(const std::string& path);
// Creates the folder and its parents; true when it exists afterwards.
bool createDirectories(const std::string& path, unsigned mode = 0755);
// Creates one folder whose parent exists; true when it exists afterwards.
bool createDirectory(const std::string& path, unsigned mode = 0755);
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
