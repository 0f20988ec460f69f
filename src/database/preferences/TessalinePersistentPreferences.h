#pragma once
// The application's preferences: "me.quorvan.tessaline.plist" in the Application Support folder.

#include "database/preferences/PersistentDictionary.h"

namespace tessaline {

class TessalinePersistentPreferences : public PersistentDictionary {
public:
    using PersistentDictionary::PersistentDictionary;

    // The single instance, bound to the preferences file of the current device root.
    static TessalinePersistentPreferences& sharedInstance();
    static std::string preferencesPath();
    // The 24 default settings.
    static Dictionary tessalineDefaultPreferences();
    // Start-up seeding: a missing file takes all the defaults; then every default key still
    // absent gets its default. Keys without a default stay absent.
    static void seedDefaultPreferences(PersistentDictionary& preferences);
};

} // namespace tessaline
