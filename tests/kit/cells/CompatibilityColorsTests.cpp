// The compatibility indicator of a package row takes its colour from the shared list's status.

#include "database/compatibility/TweakCompatibilityManager.h"
#include "kit/cells/CompatibilityColors.h"

#include <gtest/gtest.h>

using namespace tessaline;

// The fixed numbers are checked first, then the look-up by bundle and version that leads to them.
TEST(CompatibilityColors, EachStatusHasItsColourAndABundleTakesItsStatusFromTheSharedList)
{
    const ui::Color green = ui::Color::rgb(52 / 255.0, 199 / 255.0, 89 / 255.0);
    const ui::Color red = ui::Color::rgb(255 / 255.0, 59 / 255.0, 48 / 255.0);
    const ui::Color yellow = ui::Color::rgb(255 / 255.0, 204 / 255.0, 0 / 255.0);
    EXPECT_EQ(compatibilityColorForStatus(0), green);
    EXPECT_EQ(compatibilityColorForStatus(1), red);
    EXPECT_EQ(compatibilityColorForStatus(2), yellow);
    EXPECT_EQ(compatibilityColorForStatus(7), yellow) << "any other status is unknown";

    auto& shared = TweakCompatibilityManager::sharedManager();
    // One bundle with two versions: 1.0 has status 0 and 1.1 has status 1, so the colour must
    // depend on the version too. Version 2.0 misses inside a known bundle and "unknown" misses the
    // bundle itself; both end in yellow.
    shared.setCompatibilityList({ { "com.example.tweak", { { "1.0", 0 }, { "1.1", 1 } } } });
    shared.setLoadingComplete(true);
    EXPECT_EQ(compatibilityColorForBundle("com.example.tweak", "1.0"), green);
    EXPECT_EQ(compatibilityColorForBundle("com.example.tweak", "1.1"), red);
    EXPECT_EQ(compatibilityColorForBundle("com.example.tweak", "2.0"), yellow);
    EXPECT_EQ(compatibilityColorForBundle("unknown", "1.0"), yellow);
}
