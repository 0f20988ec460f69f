#pragma once
// The packages a phone's dpkg database holds from the start, made from the device itself rather
// than from any archive: "firmware" at the system version and the "cy+" packages for the
// operating system, the CPU, the model and the kernel. Archives depend on them
// ("firmware (>= 12.0)"), so apt can install nothing on a root that lacks them.
//
// The application alone maintains them: they are written into the device root's dpkg status
// from its device profile when the root is seeded and before every command of the runner (so a
// changed profile is followed), never recorded as packages and never offered for removal
// (essential, and tagged "role::cydia", which the status sync skips).

#include "platform/DeviceProfile.h"
#include "platform/ZPError.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

struct DevicePackage {
    std::string identifier;
    std::string version;
    std::string name;
    std::string description;
};

class DevicePackages {
public:
    // What the device with this profile reports; a fact whose text is not a usable Debian
    // version (the profile is read from the root and may hold anything) gives no package.
    static std::vector<DevicePackage> packagesForProfile(const DeviceProfile& profile);
    // "firmware" and every "cy+" identifier: names only the application writes.
    static bool isDevicePackage(std::string_view identifier);
    // The status text with every device package replaced by the given ones (other stanzas kept
    // as they are, in their order).
    static std::string statusWithDevicePackages(const std::string& status, const std::vector<DevicePackage>& packages,
        const std::string& architecture);
    // Brings the device root's dpkg status in line with its profile: replaced atomically, and only
    // when something differs. Also gives each device package an empty file list, as dpkg expects.
    // Nothing on the root "/": there the system itself provides them. `wroteStatus`, when given,
    // says whether the status file was replaced.
    static std::optional<ZPError> synchronize(bool* wroteStatus = nullptr);
};

} // namespace tessaline
