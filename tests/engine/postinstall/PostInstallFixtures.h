#pragma once
// What the tests of the post-install actions, the local archive install and the cache update
// share: a device root with the runner and a store of its own, archives with chosen files, and
// a wait for the dpkg status re-read.

#include "database/packages/ZPPackageRecords.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/fixtures/EngineFixtures.h"
#include "support/DatabaseStore.h"
#include "support/StatusFile.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace tessaline::test {

// Builds an archive holding `files` (device path -> contents) into `folder`; its path.
inline std::string buildDebWithFiles(const std::filesystem::path& folder, const std::string& package,
    const std::map<std::string, std::string>& files, const std::string& name = {})
{
    auto tree = folder / ("tree-" + package);
    std::filesystem::create_directories(tree / "DEBIAN");
    for (const auto& [path, contents] : files) {
        auto file = tree / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        FileSystem::writeAtomically(file.string(), contents);
    }
    FileSystem::writeAtomically((tree / "DEBIAN/control").string(),
        "Package: " + package + "\nVersion: 1.0\nArchitecture: iphoneos-arm\nMaintainer: Tests <tests@example.org>\nDescription: fixture\n");
    auto deb = folder / (name.empty() ? package + ".deb" : name);
    EXPECT_TRUE(hostCommand("dpkg-deb --root-owner-group --build " + ZPCommandLine::shellQuoted(tree.string()) + " " + ZPCommandLine::shellQuoted(deb.string())))
        << "dpkg-deb failed for " << package;
    std::filesystem::remove_all(tree);
    return deb.string();
}

// A device root with the runner installed and a default store of its own.
class DeviceRootWithStoreTest : public DeviceRootTest {
protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        m_store = openDatabaseStore(m_folder.file("default.sqlite"));
        ASSERT_TRUE(m_store);
        ObjectStore::setDefaultStore(m_store);
    }
    void TearDown() override { ObjectStore::setDefaultStore(nullptr); }

    std::shared_ptr<ObjectStore> m_store;
};

} // namespace tessaline::test
