#pragma once
// Files the application owns: every write goes to a temporary file in the same folder that
// replaces the old file by rename, so a crash never leaves half a file behind.
// A file of the device root is named by the root's open folder and its device path (a Location
// from DeviceRoot::location) and resolved within the root (RootDirectory): a link a package
// planted there leads to the root's own files, never to the host's, and removal never follows
// one. A host path that still lies inside the root (apt's tree, which apt is given by its host
// path, or a file the user chose there) is resolved the same way.

#include "platform/Value.h"
#include "platform/ZPError.h"

#include <memory>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {
class RootDirectory;
}

namespace tessaline::FileSystem {

// Where a file is: a path of the host, or a device path inside an open device root.
class Location {
public:
    Location(std::string hostPath) : m_path(std::move(hostPath)) { }
    Location(const char* hostPath) : m_path(hostPath) { }
    Location(std::shared_ptr<const RootDirectory> root, std::string devicePath) : m_root(std::move(root)), m_path(std::move(devicePath)) { }

    // The root the path is resolved in; null for a host path.
    const std::shared_ptr<const RootDirectory>& root() const { return m_root; }
    // The host path, or the device path inside the root: what a message names.
    const std::string& path() const { return m_path; }
    // The entry `name` inside this folder, in the same root.
    Location appending(std::string_view name) const;

private:
    std::shared_ptr<const RootDirectory> m_root;
    std::string m_path;
};

// Writes the bytes to `path` atomically (temporary file, fsync, rename). Creates no folders.
std::optional<ZPError> writeAtomically(const Location& location, std::string_view bytes, unsigned mode = 0644);
// Writes in place (truncate and write), for callers that ask for a non-atomic write.
std::optional<ZPError> writeInPlace(const Location& location, std::string_view bytes);
// The whole file; inside the device root only a regular file is read.
std::optional<std::string> readFile(const Location& location);
// A regular file of at most `limit` bytes, read in one pass that stops at the limit (a file that
// grows between a size check and its read cannot slip past it). Fails with errno EFBIG when the
// file is longer, EINVAL when it is not a regular file (a FIFO is never waited on).
std::optional<std::string> readFile(const Location& location, std::size_t limit);
// open(2): a descriptor, or -1 with errno set.
int openFile(const Location& location, int flags, unsigned mode = 0644);
// Removes the entry itself (a file, a link or an empty folder).
bool removeFile(const Location& location);
bool moveItem(const Location& from, const Location& to);
// A new file of a unique name in `folder` ("<prefix>XXXXXX<suffix>"), made with O_EXCL: its
// descriptor (read-write, mode 0600) and its path, or -1.
int createTemporaryFile(const std::string& folder, const std::string& prefix, const std::string& suffix, std::string& path);
// A new folder of a unique name in `folder` (mode 0700).
std::optional<std::string> createTemporaryFolder(const std::string& folder, const std::string& prefix);
// Copies a regular file to a new file (never over an existing one or through a link).
bool copyFile(const Location& from, const Location& to);
// chmod(2) of a regular file or a folder (never of what a link inside the device root points at).
bool setMode(const Location& location, unsigned mode);
// For a file another library opens by name (SQLite): true unless the path lies in the device root
// and a link stands on the way to it or at its name.
bool isFreeOfLinks(const std::string& path);

bool exists(const Location& location);
// stat(2), or lstat(2) when the last link is not to be followed.
bool status(const Location& location, struct stat& info, bool followLastLink = true);
bool isDirectory(const Location& location);
bool isSymlink(const Location& location);
// Creates the folder and its parents; true when it exists afterwards.
bool createDirectories(const Location& location, unsigned mode = 0755);
// Creates one folder whose parent exists; true when it exists afterwards.
bool createDirectory(const Location& location, unsigned mode = 0755);
// Removes a file, or a folder with everything in it; true when nothing is left.
bool removeAll(const Location& location);
// The names (not paths) of a folder's entries, sorted; empty when it cannot be read.
std::vector<std::string> contentsOfDirectory(const Location& location);
std::optional<Date> modificationDate(const Location& location);
// The birth time when the file system records one, else the status-change time.
std::optional<Date> creationDate(const Location& location);
std::optional<std::uint64_t> fileSize(const Location& location);

// The user's data folder: $XDG_DATA_HOME, else ~/.local/share (/tmp without a home).
std::string userDataFolder();

std::string joinPath(const std::string& folder, const std::string& name);
std::string lastPathComponent(const std::string& path);
std::string deletingLastPathComponent(const std::string& path);
std::string pathExtension(const std::string& path);

} // namespace tessaline::FileSystem
