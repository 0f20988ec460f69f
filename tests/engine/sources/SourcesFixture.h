#pragma once
// A device root with the private APT tree, a fresh SQLite store per test, recorded user prompts,
// and flat repositories served over loopback HTTP.

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/fixtures/EngineFixtures.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/sources/ZPRSources.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/OwnerAuthentication.h"
#include "platform/Reachability.h"
#include "platform/UserPrompts.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace tessaline::test {

inline std::string fixtureStanza(const std::string& package)
{
    return "Package: " + package + "\nVersion: 1.0\nArchitecture: all\nFilename: pool/" + package
        + "_1.0_all.deb\nSize: 100\nDescription: fixture " + package + "\nName: " + package + "\n\n";
}

// A flat repository serving "Release" and a plain "Packages" with the given packages; every
// request is logged with the time it arrived.
struct FixtureRepository {
    LoopbackServer server;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> log;
    std::map<std::string, std::string> files;

    explicit FixtureRepository(const std::vector<std::string>& packages = { "a", "b" })
    {
        files["/Release"] = "Origin: Fixture\nLabel: Fixture\nDescription: loopback fixture\n";
        std::string index;
        for (const auto& package : packages)
            index += fixtureStanza(package);
        files["/Packages"] = index;
        server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            log.emplace_back(request.path, std::chrono::steady_clock::now());
            auto found = files.find(request.path);
            if (found == files.end()) {
                response.status = 404;
                return;
            }
            response.set_content(found->second, "application/octet-stream");
        });
        server.start();
    }
    std::string location() const { return server.origin() + "/"; }
    std::optional<std::chrono::steady_clock::time_point> firstRequestFor(const std::string& path)
    {
        std::lock_guard lock(mutex);
        for (const auto& [requested, when] : log) {
            if (requested == path)
                return when;
        }
        return std::nullopt;
    }
};

class SourcesTest : public DeviceRootTest {
protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        if (HasFatalFailure())
            return;
        m_store = openDatabaseStore(m_folder.file("store.realm"));
        ASSERT_TRUE(m_store);
        ObjectStore::setDefaultStore(m_store);

        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        preferences.setObject("setupDone", true);
        preferences.setObject("AuthenticationForPackagesManagementTasks", false);
        preferences.setNilValueForKey("lastRefreshDate");
        Reachability::setTestFlags(Reachability::Reachable);
        OwnerAuthentication::setEvaluator(nullptr);
        UserPrompts::setPresenter({
            [this](const UserCardRequest& card) {
                std::lock_guard lock(m_promptsMutex);
                m_cards.push_back(card);
            },
            [this](const UserAlertRequest& alert) {
                std::lock_guard lock(m_promptsMutex);
                m_alerts.push_back(alert);
            },
        });
        ZPPipelineManager::Hooks hooks;
        hooks.sourceRefreshesEnded = [] { ZPRSources::sharedSources().sourceRefreshesEnded(); };
        ZPPipelineManager::sharedManager().setHooks(hooks);
        ZPRSources::sharedSources().sourceRefreshesEnded();
    }

    void TearDown() override
    {
        waitForPipeline();
        runMainLoopFor(0.1);
        ZPPipelineManager::sharedManager().setHooks({});
        UserPrompts::setPresenter({});
        OwnerAuthentication::setEvaluator(nullptr);
        Reachability::setTestFlags(std::nullopt);
        ObjectStore::setDefaultStore(nullptr);
    }

    static void waitForPipeline(double timeout = kFailSafeSeconds)
    {
        EXPECT_TRUE(runMainLoopUntil([] { return ZPPipelineManager::sharedManager().tasksArray().empty(); }, timeout))
            << "tasks still in the pipeline";
    }

    void addStoredSource(const std::string& location)
    {
        ASSERT_FALSE(m_store->write([&](WriteTransaction& transaction) { transaction.add(ZPRSource::newSourceWithLocation(location)); }));
    }

    std::vector<std::string> storedLocations()
    {
        std::vector<std::string> locations;
        for (const auto& value : m_store->objects("ZPRSource").values("location"))
            locations.push_back(value.stringValue());
        return locations;
    }

    // Runs an add to its end and tells whether it inserted.
    bool addAndWait(const std::string& location, bool approval = true)
    {
        std::mutex mutex;
        std::optional<bool> result;
        ZPRSources::sharedSources().addSourceWithLocation(location, approval, false, [&](bool inserted) {
            std::lock_guard lock(mutex);
            result = inserted;
        });
        EXPECT_TRUE(runMainLoopUntil([&] {
            std::lock_guard lock(mutex);
            return result.has_value();
        })) << location;
        std::lock_guard lock(mutex);
        return result.value_or(false);
    }

    std::shared_ptr<ObjectStore> m_store;
    std::mutex m_promptsMutex;
    std::vector<UserCardRequest> m_cards;
    std::vector<UserAlertRequest> m_alerts;
};

} // namespace tessaline::test
