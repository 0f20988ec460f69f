// Every test process keeps the application's state, data (the keychain file, the default device
// root), configuration and cache folders in a temporary folder of its own, never in the user's
// home, and removes it when it ends. Nor does it reach the user's session bus, whose Secret
// Service would be one keychain shared by every test process running at once. Built into every
// test executable, so it is set before any test or fixture runs.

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
            for (const char* name : { "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME" }) {
                const std::string folder = path + "/" + name;
                std::filesystem::create_directories(folder);
                ::setenv(name, folder.c_str(), 1);
            }
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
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
