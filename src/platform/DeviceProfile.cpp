/*
 * Turns the stored device profile into facts the rest of the program can use, each either checked
 * for its kind or replaced by a fallback. A read loads the property list afresh, then passes each
 * key with its checker and fallback through one helper, so a damaged value costs only its own
 * field. The unique identifier comes last, because it may have to be hashed from the host's
 * machine id and the device root's path. The list of machine id files is the state shared between
 * threads, guarded by a mutex.
 */
#include "platform/DeviceProfile.h"

#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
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

// Hold pathsMutex() for as long as the returned reference is in use.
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
    // The list is copied so that no file is read under the lock. The first file with text other
    // than whitespace wins; an unreadable or blank one passes the turn to the next.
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
    // SHA-1 gives 20 bytes and each becomes two digits (0xAF gives "af"), hence the 40 that
    // isUsableIdentifier asks for.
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
    // The zeroed buffer and the size one short keep a final NUL even when a long host name is cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "iPhone";
    return name;
}
} // namespace

bool DeviceProfile::isUsableArchitecture(const std::string& architecture)
{
    return devicepaths::isPlainArchitectureName(architecture);
}

void DeviceProfile::setMachineIdPaths(std::initializer_list<const char*> paths)
{
    std::lock_guard lock(pathsMutex());
    machineIdPaths().assign(paths.begin(), paths.end());
}

bool DeviceProfile::isUsableIdentifier(const std::string& identifier)
{
    return identifier.size() == 40 && identifier.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool DeviceProfile::isUsableVersion(const std::string& version)
{
    // One to four dot-separated numbers of at most four digits: "14", "14.4", "14.4.1".
    size_t parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = version.find('.', start);
        const size_t end = dot == std::string::npos ? version.size() : dot;
        const size_t length = end - start;
        // The first non-digit may be the dot at `end` but nothing before it. "14.4" passes as "14"
        // (0 to 2) and "4" (3 to 4); "14." fails because its second part has length 0.
        if (length == 0 || length > 4 || version.find_first_not_of("0123456789", start) < end || ++parts > 4)
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

bool DeviceProfile::isUsableName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    // Printable: no control character, and UTF-8 whose sequences are complete (a header value or
    // a label can carry it as it stands).
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // Lead bytes 0xC0 and 0xC1 would only encode ASCII in two bytes. The size test must
        // precede the loop below, which reads the following bytes without checking bounds.
        if (length == 0 || (length == 2 && c < 0xC2) || i + length > name.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80)
                return false;
        // C1 controls (U+0080 to U+009F).
        if (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0)
            return false;
        i += length;
    }
    return true;
}

namespace {

Value storedProfile()
{
    return PropertyList::readFile(DeviceRoot::deviceProfilePath()).value_or(Value());
}

// The profile lies in the device root, where a package could have rewritten it: a value that is
// not of its kind is not sent anywhere, and the default stands in for it. The value itself is
// not logged either: it may hold whatever the package wanted to carry out.
std::string profileValue(const Value& stored, const char* key, bool (*usable)(const std::string&), std::string fallback)
{
    const std::string text = stored[key].stringValue();
    // Absent or empty text is no fault, so it takes the fallback without a warning.
    if (text.empty())
        return fallback;
    if (usable(text))
        return text;
    ZPLog("Warning : the device profile's %s is not usable; the default stands in for it", key);
    return fallback;
}

const char* const kDefaultSystemVersion = "14.4";

} // namespace

std::string DeviceProfile::currentSystemVersion()
{
    return profileValue(storedProfile(), "ProductVersion", isUsableVersion, kDefaultSystemVersion);
}

DeviceProfile DeviceProfile::current()
{
    // One read serves all the fields, so they describe the same state of the file.
    const Value stored = storedProfile();
    auto value = [&](const char* key, bool (*usable)(const std::string&), std::string fallback) {
        return profileValue(stored, key, usable, std::move(fallback));
    };
    DeviceProfile profile;
    profile.modelName = value("ProductName", isUsableName, "iPhone");
    profile.systemVersion = value("ProductVersion", isUsableVersion, kDefaultSystemVersion);
    profile.machineIdentifier = value("ProductType", isUsableName, "iPhone10,3");
    std::string host = hostName();
    // The host name must pass the same check as a stored name; one of 70 bytes, say, gives way to
    // "iPhone".
    profile.deviceName = value("DeviceName", isUsableName, isUsableName(host) ? host : "iPhone");
    profile.architecture = value("Architecture", isUsableArchitecture, kDefaultArchitecture);
    // The empty fallback is not checked and here means "no usable identifier". The root's path is
    // part of the hashed text, so two roots on one host differ, and changing that text would
    // change every derived identifier.
    if (auto id = value("UniqueDeviceID", isUsableIdentifier, ""); !id.empty())
        profile.uniqueIdentifier = id;
    else if (auto machineId = hostMachineId())
        profile.uniqueIdentifier = sha1Hex("tessaline-device:" + *machineId + ":" + DeviceRoot::root());
    return profile;
}

} // namespace tessaline
