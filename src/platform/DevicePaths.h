#pragma once
// The paths the application and its runner (kestrov) both name: device paths inside the device
// root, the names of the files of the application's state folder that a command reads, and the
// device's default architecture. The
// runner is a separate small program that links none of the application, so these live apart
// from DeviceRoot, which maps them to host paths.

#include <string_view>

namespace tessaline::devicepaths {

// Inside the device root.
inline constexpr const char* kRunner = "/usr/libexec/tessaline/kestrov";
inline constexpr const char* kRunnerWrappers = "/usr/libexec/tessaline/bin";
inline constexpr const char* kDeviceProfile = "/etc/tessaline/device-profile.plist";
inline constexpr const char* kDpkgAdmin = "/var/lib/dpkg";
inline constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
// The architecture of a device whose profile names none (or one that is no plain Debian name).
inline constexpr const char* kDefaultArchitecture = "iphoneos-arm";

// A plain Debian architecture name, which can stand in apt's and dpkg's configuration: lower-case
// letters, digits and "-" (not first), 1 to 64 bytes.
inline bool isPlainArchitectureName(std::string_view architecture)
{
    if (architecture.empty() || architecture.size() > 64 || architecture.front() == '-')
        return false;
    for (char c : architecture) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

// Inside the state folder (relative to it). apt's configuration and source list are bound
// read-only into the sandbox at their host paths; the profile gives the runner the device's
// architecture.
inline constexpr const char* kStateApplicationSupport = "Application Support";
inline constexpr const char* kStateLogs = "Logs";
inline constexpr const char* kStatePreferences = "Preferences";
inline constexpr const char* kStateDeviceProfile = "device-profile.plist";
inline constexpr const char* kStateAPTConfiguration = "APT/tessaline.config";
inline constexpr const char* kStateSourcesList = "APT/sources.list";
inline constexpr const char* kStateFetchDates = "FetchDates";

} // namespace tessaline::devicepaths
