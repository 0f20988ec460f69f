#pragma once
// The log lines the code writes while this object lives: standard error goes into a file of a
// temporary folder, which the test reads at any time (to wait for a line); on destruction
// standard error comes back and the caught lines are written to it.

#include "support/TemporaryFolder.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tessaline::test {

class CapturedLog {
public:
    CapturedLog()
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        const int file = ::open(m_folder.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_saved >= 0 && file >= 0)
            dup2(file, STDERR_FILENO);
        if (file >= 0)
            ::close(file);
    }
    ~CapturedLog()
    {
        std::fflush(stderr);
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
        }
        // What was caught still reaches the test's own output.
        const std::string caught = text();
        std::fwrite(caught.data(), 1, caught.size(), stderr);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const
    {
        std::ifstream stream(m_folder.file("stderr"));
        std::ostringstream text;
        text << stream.rdbuf();
        return text.str();
    }
    // How many times `needle` appears in what was written so far.
    std::size_t count(const std::string& needle) const
    {
        const std::string all = text();
        std::size_t found = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            ++found;
        return found;
    }

private:
    TemporaryFolder m_folder;
    int m_saved = -1;
};

} // namespace tessaline::test
