/*
 * Finds a row of a property-list screen by its content, scrolls it into view to get its cell, and
 * searches the cell's view tree for a control of a given type. The index path from the row search
 * feeds the scrolling step, whose cell feeds the subview search. The window type wraps a screen in
 * a navigation controller and shows it on construction, keeping both alive through its shared
 * pointers.
 */
#pragma once
// Helpers of the settings tests: finding rows of a property-list screen and their switches, and
// a window holding a screen in a navigation stack.

#include "kit/containers/RootViewController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <functional>
#include <memory>
#include <optional>

namespace tessaline::test {

inline std::optional<ui::IndexPath> findRow(RootViewController& screen, const std::function<bool(const Value&)>& matches)
{
    const Array sections = screen.dataSource();
    for (size_t section = 0; section < sections.size(); ++section) {
        // A section without a "rows" array gives a null pointer here and is passed over, but it
        // still counts in the section index.
        const Array* rows = sections[section]["rows"].array();
        for (size_t row = 0; rows && row < rows->size(); ++row) {
            if (matches((*rows)[row]))
                return ui::IndexPath { long(section), long(row) };
        }
    }
    return std::nullopt;
}

inline std::optional<ui::IndexPath> rowWithKey(RootViewController& screen, const char* key, const std::string& value)
{
    return findRow(screen, [&](const Value& row) { return row[key].stringValue() == value; });
}

// The row scrolled into the middle of the table, and its cell.
inline std::shared_ptr<ui::TableViewCell> showRow(RootViewController& screen, ui::IndexPath path)
{
    screen.tableView()->scrollToRowAtIndexPath(path, ui::ScrollPosition::Middle, false);
    return screen.tableView()->cellForRowAtIndexPath(path);
}

template<typename T> std::shared_ptr<T> findSubview(const std::shared_ptr<ui::View>& view)
{
    // The view itself is tested before its children, depth first, so the outermost match on a
    // branch wins. The view must not be null, since its subviews are read next.
    if (auto match = std::dynamic_pointer_cast<T>(view))
        return match;
    for (auto& subview : view->subviews()) {
        if (auto match = findSubview<T>(subview))
            return match;
    }
    return nullptr;
}

struct ScreenWindow {
    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ui::NavigationController> navigation;

    explicit ScreenWindow(std::shared_ptr<ui::ViewController> screen)
    {
        navigation = ui::NavigationController::withRoot(std::move(screen));
        window->setRootViewController(navigation);
        window->makeKeyAndVisible();
    }
};

} // namespace tessaline::test
