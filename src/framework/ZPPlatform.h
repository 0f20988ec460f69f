#pragma once
// Facts about the device and the jailbreak tool that prepared it.

#include <optional>
#include <string>

namespace tessaline {

enum ZPJailbreakTool { ZPJailbreakToolUnknown = 0, ZPJailbreakToolUnc0ver = 1, ZPJailbreakToolChimera = 2, ZPJailbreakToolElectra = 3, ZPJailbreakToolCheckra1n = 4 };

class ZPPlatform {
public:
    static std::string platformName();
    static std::string firmwareVersion();
    static std::string deviceModelID();
    // Nothing when the device has no identifier; callers then send no identity header.
    static std::optional<std::string> deviceUDID();
    static ZPJailbreakTool jailbreakTool();
    static std::string deviceName();
    static std::string deviceUUID();
    static std::string applicationsPath();
    static bool isDeviceRootLocked();
};

} // namespace tessaline
