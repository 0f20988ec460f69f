#pragma once
// A device root with a real store and a flat repository served on loopback, whose index goes
// into the private APT tree and whose packages go into the store, for the download and install
// tasks.

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "engine/fixtures/EngineFixtures.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/tasks/ZPPackageAPTOperationTask.h"
#include "engine/tasks/ZPPackageDownloadBatch.h"
#include "platform/NotificationCenter.h"
#include "platform/store/ObjectStore.h"
#include "support/DatabaseStore.h"
#include "support/FolderServer.h"
#include "support/LoopbackServer.h"
#include "support/MainLoop.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaline::test {

// A folder of archives served on loopback (every request remembered) and published as a
// source of the store.
class FixtureRepository : public FolderServer {
public:
    explicit FixtureRepository(std::filesystem::path folder) : FolderServer(std::move(folder)) { }

    // Builds the archive into the repository as <package>.deb.
    void add(const DebFixture& fixture, const std::string& price = {})
    {
        auto deb = buildDeb(folder().parent_path(), fixture);
        std::filesystem::rename(deb, folder() / (fixture.package + ".deb"));
        m_fixtures.push_back({ fixture, price });
    }

    // Writes the index into the private APT tree and the source and package records into the store.
    void publish(ObjectStore& store)
    {
        const std::string index = (folder().parent_path() / "Packages").string();
        ASSERT_TRUE(hostCommand("cd '" + folder().string() + "' && { dpkg-scanpackages -m . /dev/null > '" + index + "'; }"));
        auto packages = FileSystem::readFile(index);
        ASSERT_TRUE(packages);
        ASSERT_TRUE(ZPAPTManager::writeReleaseContents("Origin: Fixture\nLabel: Fixture\n", location()));
        ASSERT_TRUE(ZPAPTManager::writePackagesContents(*packages, location()));
        ZPRSource source = ZPRSource::newSourceWithLocation(location());
        if (endpoint) {
            source.endpoint = endpoint;
            source.hasEndpoint = true;
        }
        ASSERT_FALSE(store.write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
        for (const auto& [fixture, price] : m_fixtures) {
            ZPRPackage package;
            package.identifier = fixture.package;
            package.name = "Name of " + fixture.package;
            package.version = fixture.version;
            package.location = location() + fixture.package + ".deb";
            package.sourceLocation = location();
            package.size = std::to_string(std::filesystem::file_size(folder() / (fixture.package + ".deb")));
            if (!price.empty())
                package.price = price;
            ASSERT_FALSE(store.write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
        }
    }

    std::optional<std::string> endpoint;

private:
    std::vector<std::pair<DebFixture, std::string>> m_fixtures;
};

// A device root, a store as the default one, and the pipeline's notifications recorded.
class TaskTest : public DeviceRootTest {
protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        store = openDatabaseStore(m_folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);
        m_observer = NotificationCenter::defaultCenter().addObserver("", [this](const Notification& notification) {
            std::lock_guard lock(m_notificationsMutex);
            m_notifications.push_back(notification);
        });
    }

    void TearDown() override
    {
        runMainLoopFor(0.1);
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        ObjectStore::setDefaultStore(nullptr);
        ZPAPTManager::setQueue("");
    }

    std::vector<Notification> notifications(const std::string& name, const std::string& taskIDPrefix = {})
    {
        std::lock_guard lock(m_notificationsMutex);
        std::vector<Notification> found;
        for (const auto& notification : m_notifications) {
            if (notification.name != name)
                continue;
            auto id = notification.userInfo.find(ZPPipelineUserInfoTaskID);
            if (!taskIDPrefix.empty() && (id == notification.userInfo.end() || id->second.stringValue().rfind(taskIDPrefix, 0) != 0))
                continue;
            found.push_back(notification);
        }
        return found;
    }

    std::shared_ptr<ObjectStore> store;
    std::mutex m_notificationsMutex;
    std::vector<Notification> m_notifications;
    NotificationCenter::Token m_observer = 0;
};

// The queue's road: a repository on loopback, the download batch and its APT operation task.
class QueueRoadTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        repository = std::make_unique<FixtureRepository>(m_folder.path() / "repository");
    }
    void TearDown() override
    {
        repository.reset();
        TaskTest::TearDown();
    }

    // Marks the identifiers for install, sets the queue string and runs one batch to the end of
    // its APT operation task (when it queued one).
    ZPPackageDownloadBatch::Report runBatch(const std::string& queue, const std::vector<std::string>& downloads)
    {
        ZPAPTManager::setQueue(queue);
        std::atomic<bool> ended { false };
        ZPPackageDownloadBatch::Report report;
        ZPPackageDownloadBatch::start(downloads, [&](const ZPPackageDownloadBatch::Report& result) {
            report = result;
            ended = true;
        });
        EXPECT_TRUE(runMainLoopUntil([&] { return ended.load(); }, 60)) << "the batch never ended";
        if (report.aptTask) {
            EXPECT_TRUE(runMainLoopUntil([&] { return report.aptTask->isFinished(); }, 120)) << "apt never ended";
        }
        return report;
    }

    std::unique_ptr<FixtureRepository> repository;
};

} // namespace tessaline::test
