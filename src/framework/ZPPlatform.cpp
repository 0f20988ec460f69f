/*
 * Answers questions about the device from its profile, from paths probed under the device root and
 * from the process environment. The methods are independent of each other and can be called in any
 * order. The generated UUID and the root lock test are worked out on first use and kept until the
 * process ends, while the others look again on each call.
 */
#include "framework/ZPPlatform.h"

#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"

#include <cstdlib>
#include <mutex>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

std::string ZPPlatform::platformName()
{
    return DeviceProfile::current().modelName;
}

std::string ZPPlatform::firmwareVersion()
{
    return DeviceProfile::currentSystemVersion();
}

std::string ZPPlatform::deviceModelID()
{
    return DeviceProfile::current().machineIdentifier;
}

std::optional<std::string> ZPPlatform::deviceUDID()
{
    return DeviceProfile::current().uniqueIdentifier;
}

// Table order is priority: with both /electra and /chimera present, the answer is Electra.
ZPJailbreakTool ZPPlatform::jailbreakTool()
{
    // The first marker that exists decides.
    static const std::pair<const char*, ZPJailbreakTool> markers[] = {
        { "/electra", ZPJailbreakToolElectra },
        { "/chimera", ZPJailbreakToolChimera },
        { "/.installed_unc0ver", ZPJailbreakToolUnc0ver },
        { "/.bootstrapped", ZPJailbreakToolCheckra1n },
    };
    for (const auto& [marker, tool] : markers) {
        if (FileSystem::exists(DeviceRoot::location(marker)))
            return tool;
    }
    return ZPJailbreakToolUnknown;
}

std::string ZPPlatform::deviceName()
{
    return DeviceProfile::current().deviceName;
}

std::string ZPPlatform::deviceUUID()
{
    // Held only in memory: every call in one process gets the same text, and a new process
    // generates another.
    static const std::string uuid = [] {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            for (auto& byte : bytes)
                byte = static_cast<unsigned char>(std::rand());
        }
        // The masks keep the random low bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
        // becomes 0xBF.
        bytes[6] = (bytes[6] & 0x0f) | 0x40; // version 4
        bytes[8] = (bytes[8] & 0x3f) | 0x80; // variant
        static const char* hex = "0123456789ABCDEF";
        std::string text;
        for (int i = 0; i < 16; ++i) {
            // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in
            // all.
            if (i == 4 || i == 6 || i == 8 || i == 10)
                text += '-';
            text += hex[bytes[i] >> 4];
            text += hex[bytes[i] & 15];
        }
        return text;
    }();
    return uuid;
}

std::string ZPPlatform::applicationsPath()
{
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Applications";
}

bool ZPPlatform::isDeviceRootLocked()
{
    static const bool locked = [] {
        const auto probe = DeviceRoot::location("/Library/TessalineTest");
        // A path that already exists counts as locked without trying to write, and is left in
        // place.
        if (FileSystem::exists(probe) || !FileSystem::createDirectory(probe))
            return true;
        // Without this removal, the next process would find the probe and report the root as
        // locked.
        FileSystem::removeFile(probe);
        return false;
    }();
    return locked;
}

} // namespace tessaline
