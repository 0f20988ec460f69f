#pragma once
// The facts a phone reports about itself, read from the device root's profile
// (/etc/tessaline/device-profile.plist): keys "ProductName", "ProductVersion", "ProductType",
// "DeviceName", "UniqueDeviceID" and "Architecture".

#include "platform/DevicePaths.h"

#include <optional>
#include <string>

namespace tessaline {

struct DeviceProfile {
    std::string modelName;         // "iPhone"
    std::string systemVersion;     // "14.4"
    std::string machineIdentifier; // "iPhone10,3"
    std::string deviceName;        // the host name unless the profile names the device
    // The Debian architecture of the device's packages: apt installs only archives of this
    // architecture (or "all"), so indexes are read for it alone.
    std::string architecture;      // "iphoneos-arm"
    // The profile's identifier, else one derived from the host's machine id and the root, so it
    // is stable for a root; none when the host has no machine id either.
    std::optional<std::string> uniqueIdentifier;

    // The profile of the current device root (read each time: the file is tiny).
    static DeviceProfile current();
    // Its systemVersion alone, without deriving an identifier from the machine id (a hash).
    static std::string currentSystemVersion();
    static constexpr const char* kDefaultArchitecture = devicepaths::kDefaultArchitecture;
    // Lower-case letters, digits and "-" (not first): a name that can stand in apt's configuration.
    static bool isUsableArchitecture(const std::string& architecture);
    // What the profile's other values must be; anything else gives way to the default.
    static bool isUsableIdentifier(const std::string& identifier); // 40 hexadecimal digits
    static bool isUsableVersion(const std::string& version);       // "14", "14.4", "14.4.1"
    static bool isUsableName(const std::string& name);             // printable UTF-8, 1 to 64 bytes
    // Where the machine id is read from; tests point it elsewhere.
    static void setMachineIdPaths(std::initializer_list<const char*> paths);
};

} // namespace tessaline
