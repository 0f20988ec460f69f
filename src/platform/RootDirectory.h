#pragma once
// Files below a folder that someone else filled: a device root is a container's root file system
// that a hostile package may have written, so no path inside it may lead out of it. A
// RootDirectory holds a descriptor of the root and resolves every path from it, the root standing
// for "/" (a link to "/etc/passwd" means "<root>/etc/passwd"; ".." never climbs above the root).
// Uses only the C++ library and Linux system calls, so the runner can build it in on its own.
//
// Functions return -1 / false with errno set, like the system calls they wrap.

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tessaline {

class RootDirectory {
public:
    // How links inside the root are treated on the way to a path.
    enum class Links {
        InRoot, // followed, as if the root were "/"
        Refuse, // any link on the way fails with ELOOP
    };

    // Opens the root (a trusted host folder). valid() is false when it cannot be opened.
    explicit RootDirectory(const std::string& hostFolder);
    ~RootDirectory();
    RootDirectory(RootDirectory&& other) noexcept;
    RootDirectory& operator=(RootDirectory&&) = delete;
    RootDirectory(const RootDirectory&) = delete;
    RootDirectory& operator=(const RootDirectory&) = delete;

    bool valid() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }

    // Paths are relative to the root; a leading "/" names the root too ("/var/lib" == "var/lib").

    // open(2) inside the root: flags as for open (O_CLOEXEC is always added; O_NOFOLLOW leaves a
    // link in the last place unfollowed). Returns the descriptor, or -1.
    int open(std::string_view path, int flags, mode_t mode = 0644, Links links = Links::InRoot) const;
    // The folder that holds the path's last component, and that component's name.
    int openParent(std::string_view path, std::string& name, Links links = Links::InRoot) const;

    // The whole file when it is a regular file of at most `limit` bytes (a FIFO or device never
    // blocks the reader).
    bool readFile(std::string_view path, std::string& contents, std::size_t limit = 256u << 20) const;
    // Writes a temporary file beside the target (O_EXCL|O_NOFOLLOW), syncs it and renames it over
    // the target: a link at the target's name is replaced, never written through.
    bool writeFile(std::string_view path, std::string_view bytes, mode_t mode = 0644) const;
    // Creates the folder and its parents.
    bool makeDirectories(std::string_view path, mode_t mode = 0755) const;
    bool stat(std::string_view path, struct stat& info, bool followLastLink = true) const;
    // The entries' names, sorted, without "." and "..".
    bool list(std::string_view path, std::vector<std::string>& names) const;
    // Removes the last component itself (a link, a file or an empty folder).
    bool remove(std::string_view path) const;
    // Removes a file or a folder with everything in it, walking by descriptors and never
    // following a link. A missing path counts as removed.
    bool removeAll(std::string_view path) const;
    bool rename(std::string_view from, std::string_view to) const;
    bool symlink(const std::string& target, std::string_view path) const;

    // Tests walk paths component by component, as on a kernel without openat2.
    static void setWalkOnlyForTesting(bool walkOnly);

private:
    int m_fd = -1;
};

// Reads the whole of an open regular file into `contents`, never more than `limit` bytes: the
// size it has is checked first and the read itself stops at the limit. False with errno EISDIR
// for a folder, EINVAL for anything else that is no regular file (a FIFO would block), EFBIG
// past the limit. The descriptor stays open.
bool readRegularFile(int fd, std::string& contents, std::size_t limit);

} // namespace tessaline
