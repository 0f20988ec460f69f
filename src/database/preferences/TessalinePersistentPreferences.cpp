/*
 * Supplies the shared preferences object and fills in default settings. Loading, locking and
 * delayed saving all come from PersistentDictionary; seeding goes through its ordinary setters, so
 * seeded values are written by the same timer.
 */
#include "database/preferences/TessalinePersistentPreferences.h"

#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"

namespace tessaline {

std::string TessalinePersistentPreferences::preferencesPath()
{
    return DeviceRoot::supportPath("me.quorvan.tessaline.plist");
}

TessalinePersistentPreferences& TessalinePersistentPreferences::sharedInstance()
{
    // Created on the first call, which also fixes the path. It is never deleted, so no destructor
    // runs at exit and references stay valid.
    static TessalinePersistentPreferences* instance = new TessalinePersistentPreferences(preferencesPath());
    return *instance;
}

Dictionary TessalinePersistentPreferences::tessalineDefaultPreferences()
{
    // A key added here also reaches existing files through seeding; a changed default does not
    // alter a file that already holds the key.
    return Dictionary {
        { "NewPackagesByFollowedDevelopers", false },
        { "AuthenticationForPackagesManagementTasks", false },
        { "ShowIncompatiblePackages", false },
        { "PlaySounds", false },
        { "ShowBetaPackages", true },
        { "GetCydiaPackageInfoFromDepiction", true },
        { "DarkMode", false },
        { "AppleDarkMode", false },
        { "TrueDarkMode", false },
        { "ShowVerboseUI", false },
        { "AutoVerboseViewForPackageTasks", true },
        { "OriginalCydiaSourcesIcons", true },
        { "prefersLargeTitles", true },
        { "NewsCount", 0 },
        { "ShowNotificationsInsteadOfErrorAlerts", true },
        { "HidePackageTweakCompatibleIndicator", false },
        { "HidePackageVersion", false },
        { "ReplacePackageMaintainerWithSourceName", false },
        { "HidePackageDescription", false },
        { "ShowNewVersionsInNewPackages", false },
        { "DisableIconsFetching", false },
        { "LegacyIcon", false },
        { "SortInstalledPackagesBy", "Name" },
        { "UseTranslucentBars", true },
    };
}

void TessalinePersistentPreferences::seedDefaultPreferences(PersistentDictionary& preferences)
{
    const Dictionary defaults = tessalineDefaultPreferences();
    // Tests the file, not memory: without a file, anything already set in memory is replaced.
    if (!FileSystem::exists(preferences.persistentPath()))
        preferences.setDictionary(defaults);
    for (const auto& [key, value] : defaults) {
        // Only null counts as absent, so a stored false or 0 is kept. A file holding just
        // PlaySounds = true keeps it and gains the other 23 keys.
        if (preferences.objectForKey(key).isNull())
            preferences.setObject(key, value);
    }
}

} // namespace tessaline
