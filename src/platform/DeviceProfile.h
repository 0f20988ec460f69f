#pragma once
// The facts a phone reports about itself, read from the device root's profile
// (/etc/tessaline/device-profile.plist): keys "ProductName", "ProductVersion", "ProductType",
// "DeviceName" and "UniqueDeviceID".

#include <optional>
#include <string>

namespace tessaline {

struct DeviceProfile {
    std::string modelName;         // "iPhone"
    std::string systemVersion;     // "14.4"
    std::string machineIdentifier; // "iPhone10,3"
    std::string deviceName;        // the host name unless the profile names the device
    // The profile's identifier, else one derived from the host's machine id and the root, so it
    // is stable for a root; none when the host has no machine id either.
    std::optional<std::string> uniqueIdentifier;

    // The profile of the current device root (read each time: the file is tiny).
    static DeviceProfile current();
    // Where the machine id is read from; tests point it elsewhere.
    static void setMachineIdPaths(std::initializer_list<const char*> paths);
};

} // namespace tessaline
