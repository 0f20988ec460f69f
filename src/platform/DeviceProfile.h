#pragma once
// The facts a phone reports about itself, read from the device root's profile
// (/etc/tessaline/device-profile.plist): keys "ProductName", "ProductVersion", "ProductType",
// "DeviceName", "UniqueDeviceID" and "Architecture".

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
    static constexpr const char* kDefaultArchitecture = "iphoneos-arm";
    // Lower-case letters, digits and "-": a name that can stand in apt's configuration.
    static bool isUsableArchitecture(const std::string& architecture);
    // Where the machine id is read from; tests point it elsewhere.
    static void setMachineIdPaths(std::initializer_list<const char*> paths);
};

} // namespace tessaline
