/*
 * Points the device root at a temporary folder and checks what ZPPlatform reports from the files
 * in it. One test plants marker files and asks for the jailbreak tool; the other seeds the root
 * and reads the device facts. The root is shared state, so it is set before a path is resolved or
 * seeded.
 */
#include "framework/ZPPlatform.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

using namespace tessaline;

TEST(ZPPlatform, JailbreakToolIsTheFirstMarkerFound)
{
    struct Row { std::vector<const char*> markers; ZPJailbreakTool tool; };
    // The rows with several markers fix the precedence: with /electra and /chimera both present,
    // the answer is Electra.
    const Row rows[] = {
        { {}, ZPJailbreakToolUnknown },
        { { "/electra" }, ZPJailbreakToolElectra },
        { { "/chimera" }, ZPJailbreakToolChimera },
        { { "/.installed_unc0ver" }, ZPJailbreakToolUnc0ver },
        { { "/.bootstrapped" }, ZPJailbreakToolCheckra1n },
        { { "/electra", "/chimera" }, ZPJailbreakToolElectra },
        { { "/chimera", "/.installed_unc0ver", "/.bootstrapped" }, ZPJailbreakToolChimera },
        { { "/.installed_unc0ver", "/.bootstrapped" }, ZPJailbreakToolUnc0ver },
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // A new folder for each row, so an earlier row's marker can't decide this one.
        test::TemporaryFolder root;
        DeviceRoot::setRoot(root.path().string());
        for (const char* marker : rows[i].markers)
            ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path(marker), ""));
        EXPECT_EQ(ZPPlatform::jailbreakTool(), rows[i].tool) << "row " << i;
    }
}

TEST(ZPPlatform, DeviceFactsComeFromTheSeededProfile)
{
    test::TemporaryFolder root;
    DeviceRoot::setRoot(root.path().string());
    ASSERT_FALSE(DeviceRoot::seed());
    EXPECT_EQ(ZPPlatform::platformName(), "iPhone");
    EXPECT_EQ(ZPPlatform::deviceModelID(), "iPhone10,3");
    EXPECT_FALSE(ZPPlatform::firmwareVersion().empty());
    EXPECT_EQ(ZPPlatform::deviceUUID(), ZPPlatform::deviceUUID());
    EXPECT_EQ(ZPPlatform::deviceUUID().size(), 36u);
    EXPECT_FALSE(ZPPlatform::isDeviceRootLocked());
}
