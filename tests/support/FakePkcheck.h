#pragma once
// A stand-in for polkit's pkcheck: a small program in a folder of its own that records the
// arguments it was given and answers with the exit status a test chooses, as pkcheck answers
// for the session's agent (0 allowed, 1 refused, 2 no agent, 3 dismissed).

#include "support/TemporaryFolder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessaline::test {

class FakePkcheck {
public:
    FakePkcheck()
    {
        const std::string script = m_folder.file("pkcheck");
        std::ofstream(script) << "#!/bin/sh\n"
                                 "here=$(dirname \"$0\")\n"
                                 "printf '%s\\n' \"$@\" > \"$here/arguments\"\n"
                                 "sleep \"$(cat \"$here/delay\" 2>/dev/null || echo 0)\"\n"
                                 "exit \"$(cat \"$here/answer\")\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        answer(0);
    }
    // The folder to put on the search path.
    std::string folder() const { return m_folder.path().string(); }
    void answer(int status, double delaySeconds = 0)
    {
        std::ofstream(m_folder.file("answer")) << status << "\n";
        std::ofstream(m_folder.file("delay")) << delaySeconds << "\n";
        std::filesystem::remove(m_folder.file("arguments"));
    }
    // The arguments of the last run, one an entry; empty when it never ran.
    std::vector<std::string> arguments() const
    {
        std::ifstream in(m_folder.file("arguments"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    TemporaryFolder m_folder;
};

} // namespace tessaline::test
