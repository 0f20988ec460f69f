#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it, and a way
// to put a file into it.

#include <filesystem>
#include <string>

namespace tessaline::test {

class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Writes `contents` as the whole file at `path`, creating the folders above it.
void writeFile(const std::string& path, const std::string& contents);

} // namespace tessaline::test
