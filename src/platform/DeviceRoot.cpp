#include "platform/DeviceRoot.h"

#include "platform/DevicePackages.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/RootDirectory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {
std::mutex& rootMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string>& configuredRoot()
{
    static std::optional<std::string> root;
    return root;
}

std::string normalised(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder == "/")
        return "";
    return folder;
}

std::string fromEnvironmentOrDefault()
{
    if (const char* root = std::getenv("TESSALINE_ROOT"); root && *root)
        return root;
    return DeviceRoot::defaultRoot();
}
} // namespace

std::string DeviceRoot::defaultRoot()
{
    return FileSystem::userDataFolder() + "/tessaline/device";
}

std::string DeviceRoot::root()
{
    std::lock_guard lock(rootMutex());
    if (!configuredRoot())
        configuredRoot() = normalised(fromEnvironmentOrDefault());
    return *configuredRoot();
}

void DeviceRoot::setRoot(std::string hostFolder)
{
    std::lock_guard lock(rootMutex());
    configuredRoot() = normalised(std::move(hostFolder));
}

void DeviceRoot::configure(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            setRoot(argv[i + 1]);
            return;
        }
        if (std::strncmp(argv[i], "--root=", 7) == 0) {
            setRoot(argv[i] + 7);
            return;
        }
    }
    setRoot(fromEnvironmentOrDefault());
}

std::string DeviceRoot::path(std::string_view devicePath)
{
    std::string result = root();
    if (devicePath.empty() || devicePath.front() != '/')
        result += '/';
    result += devicePath;
    return result;
}

std::optional<ZPError> DeviceRoot::closeToOtherUsers()
{
    if (root().empty())
        return std::nullopt;
    RootDirectory directory(root());
    struct stat info;
    if (!directory.valid() || ::fstat(directory.descriptor(), &info) != 0)
        return ZPError::make(1, "Cannot open the device root " + root() + ": " + std::strerror(errno));
    if ((info.st_mode & 07777) == 0700)
        return std::nullopt;
    ZPLog("Warning : the device root %s had mode %04o; it is closed to other users again (0700)", root().c_str(),
        static_cast<unsigned>(info.st_mode & 07777));
    if (::fchmod(directory.descriptor(), 0700) != 0)
        return ZPError::make(1, "Cannot close the device root " + root() + " to other users: " + std::strerror(errno));
    return std::nullopt;
}

std::optional<ZPError> DeviceRoot::seed()
{
    const char* folders[] = {
        kApplicationSupport, kLogs, kPreferences, kDpkgAdmin, "/var/lib/dpkg/info", "/var/lib/dpkg/updates",
        "/var/lib/dpkg/triggers", "/usr/libexec/tessaline", kTemporary, "/etc/tessaline", "/Library",
    };
    for (const char* folder : folders) {
        if (!FileSystem::createDirectories(path(folder)))
            return ZPError::make(1, "Cannot create the folder " + path(folder));
    }
    if (auto error = closeToOtherUsers())
        return error;
    for (const char* file : { "/var/lib/dpkg/status", "/var/lib/dpkg/available" }) {
        if (!FileSystem::exists(path(file))) {
            if (auto error = FileSystem::writeAtomically(path(file), ""))
                return error;
        }
    }
    // "/Library/dpkg" is where the phone's dpkg keeps its database; a relative link keeps the
    // root movable.
    if (!FileSystem::exists(path(kDpkgLibrary))) {
        if (!RootDirectory(root()).symlink("../var/lib/dpkg", kDpkgLibrary))
            return ZPError::make(1, "Cannot link " + path(kDpkgLibrary) + ": " + std::strerror(errno));
    }
    if (!FileSystem::exists(path(kDeviceProfile))) {
        Dictionary profile {
            { "ProductName", "iPhone" },
            { "ProductVersion", "14.4" },
            { "ProductType", "iPhone10,3" },
        };
        if (auto error = PropertyList::writeFile(path(kDeviceProfile), Value(profile)))
            return error;
    }
    return DevicePackages::synchronize();
}

} // namespace tessaline
