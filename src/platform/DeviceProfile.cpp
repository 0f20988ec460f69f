#include "platform/DeviceProfile.h"

#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"

#include <mutex>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace tessaline {

namespace {
std::mutex& pathsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& machineIdPaths()
{
    static std::vector<std::string> paths { "/etc/machine-id", "/var/lib/dbus/machine-id" };
    return paths;
}

std::string trimmed(std::string text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::optional<std::string> hostMachineId()
{
    std::vector<std::string> paths;
    {
        std::lock_guard lock(pathsMutex());
        paths = machineIdPaths();
    }
    for (const auto& path : paths) {
        if (auto contents = FileSystem::readFile(path)) {
            auto id = trimmed(*contents);
            if (!id.empty())
                return id;
        }
    }
    return std::nullopt;
}

// A phone's unique identifier is 40 hexadecimal digits; derive one of that shape.
std::string sha1Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string result;
    for (unsigned i = 0; i < length; ++i) {
        result += hex[digest[i] >> 4];
        result += hex[digest[i] & 15];
    }
    return result;
}

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "iPhone";
    return name;
}
} // namespace

bool DeviceProfile::isUsableArchitecture(const std::string& architecture)
{
    if (architecture.empty() || architecture.size() > 64)
        return false;
    for (char c : architecture)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

void DeviceProfile::setMachineIdPaths(std::initializer_list<const char*> paths)
{
    std::lock_guard lock(pathsMutex());
    machineIdPaths().assign(paths.begin(), paths.end());
}

DeviceProfile DeviceProfile::current()
{
    const Value stored = PropertyList::readFile(DeviceRoot::path(DeviceRoot::kDeviceProfile)).value_or(Value());
    auto text = [&](const char* key, std::string fallback) {
        const std::string value = stored[key].stringValue();
        return value.empty() ? fallback : value;
    };
    DeviceProfile profile;
    profile.modelName = text("ProductName", "iPhone");
    profile.systemVersion = text("ProductVersion", "14.4");
    profile.machineIdentifier = text("ProductType", "iPhone10,3");
    profile.deviceName = text("DeviceName", hostName());
    profile.architecture = text("Architecture", kDefaultArchitecture);
    if (!isUsableArchitecture(profile.architecture))
        profile.architecture = kDefaultArchitecture;
    if (auto id = stored["UniqueDeviceID"].stringValue(); !id.empty())
        profile.uniqueIdentifier = id;
    else if (auto machineId = hostMachineId())
        profile.uniqueIdentifier = sha1Hex("tessaline-device:" + *machineId + ":" + DeviceRoot::root());
    return profile;
}

} // namespace tessaline
