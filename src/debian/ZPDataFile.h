#pragma once
// Opening a file of control data that others may have written (a download, the device root's
// dpkg status): through FileSystem, so a file of the device root is never read through a link
// out of it; without waiting (a FIFO planted where a file is expected would hold the reader for
// ever); and only a regular file.

#include "platform/FileSystem.h"
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace tessaline::ZPDataFile {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// A null file when the path cannot be opened or is no regular file.
File open(const FileSystem::Location& path);

// Hands the file's bytes to `take` in pieces until the end or until `take` answers false;
// false when it stopped early.
bool read(FILE* file, const std::function<bool(const char* bytes, std::size_t size)>& take);

} // namespace tessaline::ZPDataFile
