/*
 * Keeps the process's navigator pointer behind one mutex and hands out shared copies, so a
 * caller's navigator stays alive through its call even when setShared() replaces it meanwhile. The
 * other functions forward to the package store or wrap a screen in a navigation stack.
 */
#include "kit/ZPNavigator.h"

#include "database/packages/ZPRPackages.h"

#include <mutex>

namespace tessaline {

namespace {

struct SharedNavigator {
    std::mutex mutex;
    std::shared_ptr<ZPNavigator> navigator;
};

SharedNavigator& sharedNavigator()
{
    // Built on first use, so a call made during static initialisation still finds a constructed
    // mutex.
    static SharedNavigator shared;
    return shared;
}

} // namespace

std::string ZPUpdateQueueStateNotificationName(const std::string& identifier)
{
    return ZPRPackages::queueStateNotificationName(identifier);
}

ZPNavigator::~ZPNavigator() = default;

std::shared_ptr<ZPNavigator> ZPNavigator::shared()
{
    auto& shared = sharedNavigator();
    std::lock_guard lock(shared.mutex);
    return shared.navigator;
}

void ZPNavigator::setShared(std::shared_ptr<ZPNavigator> navigator)
{
    auto& shared = sharedNavigator();
    std::lock_guard lock(shared.mutex);
    shared.navigator = std::move(navigator);
}

std::shared_ptr<ui::NavigationController> closableNavigation(const std::shared_ptr<ui::ViewController>& screen)
{
    auto navigation = ui::NavigationController::withRoot(screen);
    navigation->setShowsCloseItem(true);
    return navigation;
}

} // namespace tessaline
