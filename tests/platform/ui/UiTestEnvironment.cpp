// Every test of this executable runs on Qt's offscreen platform with the main queue on Qt's loop.

#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
class UiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        tessaline::ui::ensureApplication();
        // Transitions complete on the loop's next turns instead of after a third of a second.
        tessaline::ui::setAnimationDurationScale(0.05);
    }
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);
} // namespace
