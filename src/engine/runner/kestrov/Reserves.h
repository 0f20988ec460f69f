#pragma once
// The free space and free inodes a command must leave on the device root's file system, held while
// it runs and released when it has ended.

#include <string>

namespace tessaline::kestrov {

// Holds a part of the free inodes the command must leave while it runs, as empty files in a folder
// of the root, released when the command has ended: a command can make thousands of files between
// two looks at the free count, so without them it could take the last inode before it is
// stopped. The sandbox sees the folder read-only.
class InodeReserve {
public:
    static constexpr const char* kName = ".kestrov-free-inodes";
    // Enough for the store to open and write, and for dpkg to finish or take out a package.
    static constexpr unsigned long long kHeld = 64;

    bool take(unsigned long long inodes);
    // The sandbox saw the folder read-only: it holds the files made here and nothing else.
    void release();
    ~InodeReserve() { release(); }

private:
    int m_fd = -1;
    unsigned long long m_held = 0;
};

// Holds the free space the command must leave while it runs: a file of that size beside the
// root, released when the command has ended, so a command that fills the file system still
// leaves room for the store. Hidden from the sandbox.
class SpaceReserve {
public:
    static constexpr const char* kName = ".kestrov-free-space";

    bool take(unsigned long long bytes, std::string& problem);
    void release();
    ~SpaceReserve() { release(); }

private:
    int m_fd = -1;
};

} // namespace tessaline::kestrov
