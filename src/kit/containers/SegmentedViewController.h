#pragma once
// A container screen that shows one of several child screens at a time and switches between
// them with a segmented control in its navigation bar.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaline {

class SegmentedViewController : public ZPPalettedViewController {
public:
    // The children and their segment titles, in segment order; the first index only chooses
    // the child the view shows when it loads.
    SegmentedViewController(std::vector<std::shared_ptr<ui::ViewController>> controllers, std::vector<std::string> titles, std::int64_t firstIndex);

    const std::vector<std::shared_ptr<ui::ViewController>>& viewControllers() const { return m_viewControllers; }
    const std::vector<std::string>& viewTitles() const { return m_viewTitles; }
    std::shared_ptr<ui::SegmentedControl> viewSelector() const { return m_viewSelector; }
    std::int64_t activeIndex() const { return m_activeIndex; }
    std::shared_ptr<ui::ViewController> activeViewController() const { return m_activeViewController; }

    // Stores the index; with the view loaded, switches to that child.
    void setActiveIndex(std::int64_t index);
    void viewSelectorIndexDidChange(ui::SegmentedControl& control);
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    void viewDidLoad() override;
    std::vector<std::shared_ptr<ui::ViewController>> visibleChildren() const override
    {
        if (m_activeViewController)
            return { m_activeViewController };
        return {};
    }

private:
    void attach(const std::shared_ptr<ui::ViewController>& child);
    void switchTo(std::int64_t index);

    std::vector<std::shared_ptr<ui::ViewController>> m_viewControllers;
    std::vector<std::string> m_viewTitles;
    std::shared_ptr<ui::SegmentedControl> m_viewSelector;
    std::int64_t m_activeIndex = 0;
    std::shared_ptr<ui::ViewController> m_activeViewController;
};

} // namespace tessaline
