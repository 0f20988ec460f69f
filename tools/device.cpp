// Seeds a device root (folders, an empty dpkg database, a device profile and the default
// preferences) and prints where it is.
//
//   tessaline-device [--root DIR]

#include "database/preferences/TessalinePersistentPreferences.h"
#include "framework/ZPPlatform.h"
#include "platform/DeviceRoot.h"

#include <cstdio>

using namespace tessaline;

int main(int argc, char** argv)
{
    DeviceRoot::configure(argc, argv);
    if (auto error = DeviceRoot::seed()) {
        std::fprintf(stderr, "tessaline-device: %s\n", error->localizedDescription.c_str());
        return 1;
    }
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    TessalinePersistentPreferences::seedDefaultPreferences(preferences);
    preferences.saveToFile();

    std::printf("Device root: %s\n", DeviceRoot::root().c_str());
    std::printf("Device: %s %s (%s), jailbreak tool %d\n", ZPPlatform::platformName().c_str(),
        ZPPlatform::firmwareVersion().c_str(), ZPPlatform::deviceModelID().c_str(), ZPPlatform::jailbreakTool());
    std::printf("Preferences: %s\n", TessalinePersistentPreferences::preferencesPath().c_str());
    return 0;
}
