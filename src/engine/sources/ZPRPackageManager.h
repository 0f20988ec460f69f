#pragma once
// The process-wide entry to the object database: the four managers through which every read and
// write goes. Its first use seeds the default sources into an empty store, adds the jailbreak
// tool's repositories when they are missing, and decides whether all sources are refreshed at
// start-up.

#include "database/developers/ZPRDevelopers.h"
#include "database/packages/ZPRPackages.h"
#include "engine/sources/ZPRSources.h"
#include "framework/ZPPlatform.h"

#include <functional>
#include <string>
#include <vector>

namespace tessaline {

class ZPRPackageManager {
public:
    static ZPRPackageManager& sharedPackageManager();

    ZPRSources& sources() { return ZPRSources::sharedSources(); }
    ZPRPackages& packages() { return ZPRPackages::sharedPackages(); }
    ZPRDevelopers& developers() { return m_developers; }
    ZPRSearchHistories& searchHistories() { return m_searchHistories; }

    bool refreshAllSources();

    // YES when the store held no source and the default sources were scheduled for adding (one
    // write on a background queue; `done`, for tests, runs after it).
    static bool setDefaultSourcesIfDatabaseIsEmpty(std::function<void()> done = nullptr);
    // YES when at least one repository of the device's jailbreak tool was missing and scheduled.
    static bool verifyDefaultSourcesForJailbreakTool(std::function<void()> done = nullptr);
    // YES when the network is reachable and the last full refresh is absent, more than an hour
    // old, or in the future.
    static bool refreshIsNeeded();

    // What the first use does: both seedings, then, when either added something or a refresh
    // is needed, a refresh of all sources 3 s later. YES when that refresh was scheduled.
    // `seeded` (tests) runs once both seeding writes are done.
    static bool seedSourcesAndScheduleRefresh(std::function<void()> seeded = nullptr);

    // Configuration: the seven default locations, in the order they are added. The application
    // may replace them (tests serve theirs on loopback).
    static std::vector<std::string> defaultSourceLocations();
    static void setDefaultSourceLocations(std::vector<std::string> locations);
    // The repositories a jailbreak tool installs by default, in the order they are added.
    static std::vector<std::string> sourceLocationsForJailbreakTool(ZPJailbreakTool tool);

    ZPRPackageManager(const ZPRPackageManager&) = delete;
    ZPRPackageManager& operator=(const ZPRPackageManager&) = delete;

private:
    ZPRPackageManager();

    ZPRDevelopers m_developers;
    ZPRSearchHistories m_searchHistories;
};

} // namespace tessaline
