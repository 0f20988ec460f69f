#pragma once

#include "platform/ui/Bars.h"

#include <memory>
#include <vector>

namespace tessaline::ui::test {

// A tab bar of five empty navigation stacks, as the application's own has five tabs.
inline std::shared_ptr<TabBarController> fiveTabs(std::vector<std::shared_ptr<ViewController>>& screens)
{
    auto tabs = std::make_shared<TabBarController>();
    screens.clear();
    for (int index = 0; index < 5; ++index)
        screens.push_back(NavigationController::withRoot(std::make_shared<ViewController>()));
    tabs->setViewControllers(screens);
    return tabs;
}

} // namespace tessaline::ui::test
