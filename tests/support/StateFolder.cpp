// Every test process keeps the application's state folders in a temporary folder of its own,
// never in the user's ~/.local/state, and removes it when it ends. Built into every test
// executable, so it is set before any test or fixture runs.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

struct TemporaryStateHome {
    std::string path;
    pid_t owner = ::getpid(); // a forked child that exits leaves the folder to its parent

    TemporaryStateHome()
    {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/tessaline-state-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            path = pattern;
            ::setenv("XDG_STATE_HOME", path.c_str(), 1);
        }
    }

    ~TemporaryStateHome()
    {
        if (path.empty() || ::getpid() != owner)
            return;
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

const TemporaryStateHome g_stateHome;

} // namespace
