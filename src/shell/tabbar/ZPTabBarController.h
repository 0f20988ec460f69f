#pragma once
// The root controller of the window: the five main tabs, the floating indicator above the tab
// bar (queued packages, or the progress of a source-refresh run) and the presentation of the
// queue confirmation and task screens.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Bars.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

class ZPFloatingHudView;

// What the floating indicator asks of its owner when tapped.
class HudPresenting {
public:
    virtual ~HudPresenting() = default;
    virtual void presentQueue() = 0;
    virtual void presentTasks() = 0;
};

class ZPTabBarController : public ui::TabBarController, public HudPresenting {
public:
    // Tab positions other screens select by.
    static constexpr size_t kFeaturedTab = 0;
    static constexpr size_t kCategoriesTab = 1;
    static constexpr size_t kChangesTab = 2;
    static constexpr size_t kManageTab = 3;
    static constexpr size_t kSearchTab = 4;

    // The controller with its five tabs, each a navigation stack.
    static std::shared_ptr<ZPTabBarController> make();
    // Makes the icons built into the program (":/icons/...") readable; safe to call often.
    static void loadIconResources();

    ZPTabBarController();
    ~ZPTabBarController() override;

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

    // Main thread: now when already there, else queued to the main queue.
    void presentQueue() override;
    void presentTasks() override;
    // Shows the number of queued packages unless a refresh run is being shown.
    void updateQueueCount();
    // Starts the live query of queued packages once the database is open.
    void observeQueue();

    std::shared_ptr<ZPFloatingHudView> hudView() const { return m_hudView; }
    // Every scrolling area of the shown screen that reaches down behind the floating indicator
    // gets room below its end, so its last rows scroll up out from under the indicator.
    void leaveRoomUnderLists();
    // The badge of the changes tab (the number of available updates; 0 clears it).
    void setUpdateBadge(std::uint64_t count);
    // The same with the badge text as the packages manager's badge handler gives it.
    void setUpdateBadgeValue(const std::optional<std::string>& badge);

private:
    // The pipeline's count of source refreshes changed (main queue).
    void refreshCountChanged();
    // A source of the current run failed to refresh (main queue).
    void refreshFailed(const std::string& name);
    // The end of a run: how many sources refreshed, how many failed, and which when all did.
    void showRefreshSummary();
    struct State;
    std::shared_ptr<State> m_state;
    std::shared_ptr<ZPFloatingHudView> m_hudView;
};

} // namespace tessaline
