#pragma once
// Hostile packages installed through the queue's road (repository on loopback, download batch,
// apt through the runner): a device root with the device's own packages and the phone's commands,
// a host folder the packages aim at, and the outcome of one queue as its screens show it.

#include "database/packages/ZPRPackages.h"
#include "engine/postinstall/ZPPostInstallActions.h"
#include "engine/tasks/TaskFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/mount.h>

namespace tessaline::test {

class Confinement : public QueueRoadTest {
protected:
    void SetUp() override
    {
        QueueRoadTest::SetUp();
        std::string pattern = "/var/tmp/tessaline-host-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data())) << "cannot create a host folder in /var/tmp";
        m_host = pattern;
        ASSERT_FALSE(ZPPostInstallActions::installDeviceRootCommands());
        // The device's own packages, as a device's database lists them.
        ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path("/var/lib/dpkg/status"),
            "Package: firmware\nStatus: install ok installed\nVersion: 14.0\nArchitecture: iphoneos-arm\n"
            "Maintainer: Device <device@example.org>\nDescription: the device's firmware\n\n"));
    }

    void TearDown() override
    {
        m_smallRoot.reset();
        for (const char* name : { "TESSALINE_RUNNER_IDLE_SECONDS", "TESSALINE_RUNNER_PROCESS_LIMIT", "TESSALINE_RUNNER_FREE_SPACE",
                 "TESSALINE_RUNNER_OUTPUT_LIMIT", "TESSALINE_RUNNER_TIME_LIMIT", "TESSALINE_RUNNER_FREE_INODES" })
            ::unsetenv(name);
        std::error_code error;
        std::filesystem::remove_all(m_host, error);
        QueueRoadTest::TearDown();
    }

    std::vector<std::string> hostFolder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_host))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    struct Outcome {
        bool succeeded = false;
        std::string output; // what the runner printed, as the verbose log shows it
        std::string error;  // the task's error, as the queue's screen shows it
    };

    // Publishes the fixtures and runs the queue string ("a", "a-") through the download batch and
    // apt.
    Outcome runQueue(const std::string& queue, const std::vector<std::string>& downloads)
    {
        repository->publish(*store);
        std::string streamed;
        auto verbose = NotificationCenter::defaultCenter().addObserver("UpdateVerboseView", [&](const Notification& n) {
            if (n.userInfo.count("Message"))
                streamed += n.userInfo.at("Message").stringValue() + "\n";
        });
        for (const auto& download : downloads)
            ZPRPackages::sharedPackages().setPackage(download, true, std::nullopt, ZPQueueOperationInstall);
        const size_t before = notifications(ZPPipelineTaskFinishedNotification, "Install-").size();
        auto report = runBatch(queue, downloads);
        runMainLoopFor(0.1);
        NotificationCenter::defaultCenter().removeObserver(verbose);
        Outcome outcome;
        outcome.output = streamed + ZPAPTManager::output();
        auto finished = notifications(ZPPipelineTaskFinishedNotification, "Install-");
        EXPECT_EQ(finished.size(), before + 1) << "the queue did not reach apt: " << outcome.output;
        if (finished.size() == before + 1) {
            outcome.succeeded = finished.back().userInfo.at(ZPPipelineUserInfoSuccess).boolValue();
            if (finished.back().userInfo.count(ZPPipelineUserInfoError)) {
                if (auto error = finished.back().userInfo.at(ZPPipelineUserInfoError).object<ZPError>())
                    outcome.error = error->localizedDescription;
            }
        }
        return outcome;
    }

    Outcome install(const DebFixture& fixture)
    {
        repository->add(fixture);
        return runQueue(fixture.package, { fixture.package });
    }

    // A C program built static for the root's change of root; "" when this machine cannot.
    std::string staticProgram(const std::string& name, const char* source)
    {
        const auto sourcePath = m_folder.path() / (name + ".c");
        const auto binary = m_folder.path() / name;
        if (!FileSystem::exists(binary.string())) {
            EXPECT_FALSE(FileSystem::writeAtomically(sourcePath.string(), source));
            if (!hostCommand("cc -static -O1 -o '" + binary.string() + "' '" + sourcePath.string() + "'"))
                return "";
        }
        return FileSystem::readFile(binary.string()).value_or("");
    }

    // Mounts a small file system of its own (tmpfs with `options`) over the device root and seeds
    // it with an empty dpkg database and a 4 MiB free-space reserve for the runner; unmounted
    // when the fixture ends. False, with the reason, where this machine cannot mount (not root).
    bool mountSmallRoot(const std::string& options, std::string& why)
    {
        if (::mount("tessaline-test", m_root.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("cannot mount a small file system here (") + std::strerror(errno) + "): needs root";
            return false;
        }
        m_smallRoot.reset(new Unmount { m_root.string() }); // a temporary would unmount as it goes
        EXPECT_FALSE(DeviceRoot::seed());
        ZPAPTManager::createAPTSandboxIfNeeded();
        EXPECT_FALSE(FileSystem::writeAtomically(DeviceRoot::path("/var/lib/dpkg/status"), ""));
        ::setenv("TESSALINE_RUNNER_FREE_SPACE", std::to_string(4 * 1024 * 1024).c_str(), 1);
        return true;
    }

    std::string m_host;

private:
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    };
    std::unique_ptr<Unmount> m_smallRoot;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace tessaline::test
