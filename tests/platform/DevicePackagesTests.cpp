// The device's own packages in the dpkg database: made from the profile, read by the real dpkg,
// following a changed profile, and never forged by a hostile profile.

#include "platform/DevicePackages.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/PropertyList.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace tessaline;

namespace {

std::map<std::string, std::string> versionsOf(const std::vector<DevicePackage>& packages)
{
    std::map<std::string, std::string> versions;
    for (const auto& package : packages)
        versions[package.identifier] = package.version;
    return versions;
}

// dpkg-query's own reading of the root's database (stderr included: dpkg's complaints count).
std::string dpkgQuery(const std::string& arguments)
{
    const std::string command = "dpkg-query --admindir='" + DeviceRoot::path("/var/lib/dpkg") + "' " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    ::pclose(pipe);
    return output;
}

void writeProfile(Dictionary profile)
{
    ASSERT_FALSE(PropertyList::writeFile(DeviceRoot::path(DeviceRoot::kDeviceProfile), Value(std::move(profile))));
}

} // namespace

TEST(DevicePackages, AProfileGivesWhatThePhoneReports)
{
    struct Row {
        const char* name;
        DeviceProfile profile;
        std::map<std::string, std::string> expected;
    };
    auto profile = [](std::string system, std::string machine, std::string architecture) {
        DeviceProfile made;
        made.modelName = "iPhone";
        made.systemVersion = std::move(system);
        made.machineIdentifier = std::move(machine);
        made.architecture = std::move(architecture);
        return made;
    };
    const Row rows[] = {
        { "iOS 14 phone", profile("14.4", "iPhone10,3", "iphoneos-arm"),
            { { "firmware", "14.4" }, { "cy+os.ios", "14.4" }, { "cy+cpu.arm64", "0" }, { "cy+model.iphone", "10.3" },
                { "cy+kernel.darwin", "20.0.0" } } },
        { "iOS 10 32-bit phone", profile("10.3.3", "iPhone5,2", "iphoneos-arm"),
            { { "firmware", "10.3.3" }, { "cy+os.ios", "10.3.3" }, { "cy+cpu.arm", "0" }, { "cy+model.iphone", "5.2" },
                { "cy+kernel.darwin", "16.0.0" } } },
        { "rootless iPad", profile("15.1", "iPad8,1", "iphoneos-arm64"),
            { { "firmware", "15.1" }, { "cy+os.ios", "15.1" }, { "cy+cpu.arm64", "0" }, { "cy+model.ipad", "8.1" },
                { "cy+kernel.darwin", "21.0.0" } } },
        // A profile is read from the root: a field forged into a version or a model gives nothing.
        { "forged system version", profile("14.4\nPackage: evil", "iPhone10,3", "iphoneos-arm"),
            { { "cy+cpu.arm", "0" }, { "cy+model.iphone", "10.3" } } },
        { "forged model", profile("14.4", "iPhone10,3\nStatus: x", "iphoneos-arm"),
            { { "firmware", "14.4" }, { "cy+os.ios", "14.4" }, { "cy+cpu.arm64", "0" }, { "cy+kernel.darwin", "20.0.0" } } },
    };
    test::TemporaryFolder folder; // no profile file: the kernel comes from the system version
    DeviceRoot::setRoot(folder.path().string());
    for (const auto& row : rows)
        EXPECT_EQ(versionsOf(DevicePackages::packagesForProfile(row.profile)), row.expected) << row.name;
    for (const char* identifier : { "firmware", "cy+os.ios", "cy+anything" })
        EXPECT_TRUE(DevicePackages::isDevicePackage(identifier)) << identifier;
    for (const char* identifier : { "firmware-sbin", "gsc.x", "mobilesubstrate" })
        EXPECT_FALSE(DevicePackages::isDevicePackage(identifier)) << identifier;
}

TEST(DevicePackages, SeedingPutsThemInTheDatabaseAndAChangedProfileIsFollowed)
{
    test::TemporaryFolder folder;
    DeviceRoot::setRoot(folder.path().string());
    ASSERT_FALSE(DeviceRoot::seed());
    const std::string status = DeviceRoot::path(DeviceRoot::kDpkgStatus);

    // dpkg itself reads them as installed, without a complaint about missing file lists.
    EXPECT_EQ(dpkgQuery("-W -f='${Package} ${Version} ${Status}\\n'"),
        "cy+cpu.arm64 0 install ok installed\ncy+kernel.darwin 20.0.0 install ok installed\ncy+model.iphone 10.3 install ok installed\n"
        "cy+os.ios 14.4 install ok installed\nfirmware 14.4 install ok installed\n");

    // A package dpkg installed stays as it was; an unchanged profile rewrites nothing.
    const std::string installed = "Package: a\nStatus: install ok installed\nPriority: optional\nVersion: 1.0\nArchitecture: iphoneos-arm\n"
                                  "Maintainer: x <x@example.org>\nDescription: a\n";
    ASSERT_FALSE(FileSystem::writeAtomically(status, installed + "\n" + *FileSystem::readFile(status)));
    ASSERT_FALSE(DevicePackages::synchronize());
    struct stat before {};
    ASSERT_EQ(::stat(status.c_str(), &before), 0);
    ASSERT_FALSE(DevicePackages::synchronize());
    struct stat after {};
    ASSERT_EQ(::stat(status.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the status was rewritten for nothing";

    // The device is updated: the next synchronisation follows its profile, and the packages of
    // the old one go (the CPU package is the same, the model's name is not).
    writeProfile({ { "ProductName", "iPad" }, { "ProductVersion", "15.1" }, { "ProductType", "iPad8,1" }, { "KernelVersion", "21.1.0" } });
    ASSERT_FALSE(DevicePackages::synchronize());
    EXPECT_EQ(dpkgQuery("-W -f='${Package} ${Version}\\n'"),
        "a 1.0\ncy+cpu.arm64 0\ncy+kernel.darwin 21.1.0\ncy+model.ipad 8.1\ncy+os.ios 15.1\nfirmware 15.1\n");
    EXPECT_EQ(FileSystem::readFile(status)->rfind(installed, 0), 0u) << *FileSystem::readFile(status);
    // Each is maintained by the application: essential, and tagged so the status sync skips it.
    EXPECT_EQ(dpkgQuery("-W -f='${Essential} ${Tag}\\n' firmware"), "yes role::cydia\n");
}
