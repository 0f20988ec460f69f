#pragma once
// The device root: every absolute path of the device (/var/mobile/..., /var/lib/dpkg, the
// runner, the jailbreak markers, /var/tmp) lives under one folder of the Linux host. This class
// alone turns a device path into a host path; nothing else builds absolute paths.

#include "platform/ZPError.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

class DeviceRoot {
public:
    // Device paths the system uses.
    static constexpr const char* kApplicationSupport = "/var/mobile/Library/Application Support/Tessaline";
    static constexpr const char* kLogs = "/var/mobile/Library/Logs/me.quorvan.tessaline";
    static constexpr const char* kPreferences = "/var/mobile/Library/Preferences";
    static constexpr const char* kDpkgAdmin = "/var/lib/dpkg";
    static constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
    static constexpr const char* kDpkgLibrary = "/Library/dpkg";
    static constexpr const char* kDpkgInfo = "/Library/dpkg/info";
    static constexpr const char* kRunner = "/usr/libexec/tessaline/kestrov";
    static constexpr const char* kTemporary = "/var/tmp";
    static constexpr const char* kDeviceProfile = "/etc/tessaline/device-profile.plist";

    // The host folder of the device root (no trailing "/"; "" for the host's own "/").
    static std::string root();
    static void setRoot(std::string hostFolder);
    // Chooses the root from "--root DIR" (or "--root=DIR") in the arguments, else TESSALINE_ROOT,
    // else $XDG_DATA_HOME/tessaline/device (~/.local/share/tessaline/device).
    static void configure(int argc, const char* const* argv);
    static std::string defaultRoot();

    // The host path of a device path ("/var/lib/dpkg" -> "<root>/var/lib/dpkg").
    static std::string path(std::string_view devicePath);

    // Creates the device's folders, an empty dpkg database ("/Library/dpkg" linking to
    // "/var/lib/dpkg") and a device profile, keeping whatever is already there; then brings the
    // device's own packages in the dpkg database in line with the profile (DevicePackages).
    // Closes the root (when it is not the host's "/") to other users, so no setuid file a package
    // left in it can be reached by them: mode 0700, restored with a warning when it was changed.
    static std::optional<ZPError> seed();
    static std::optional<ZPError> closeToOtherUsers();
};

} // namespace tessaline
