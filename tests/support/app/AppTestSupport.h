#pragma once
// Shared set-up of the application's tests: a device root in a temporary folder (so the
// preferences file is the test's own), Qt's offscreen platform, and preference helpers.

#include "platform/ui/Color.h"
#include "platform/ui/TableView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace tessaline {
class ZPTabBarController;
class ZPTessaline;
namespace ui {
class AlertController;
struct BarButtonItem;
class Button;
class NavigationController;
class SegmentedControl;
class View;
}
} // namespace tessaline

namespace tessaline::test {

// Sets the preferences the themed screens and the palette manager read; unlisted keys keep
// their defaults ("UseTranslucentBars" and "prefersLargeTitles" YES, the rest NO).
void setThemePreferences(const std::map<std::string, bool>& values);
// Activates a style the way the settings screens do: its preference, then an update.
void activateStyleFromSettings(std::uint64_t style, std::map<std::string, bool> others = {});
// Equal within what an 8-bit pixel keeps.
inline bool nearlyEqual(const ui::Color& a, const ui::Color& b)
{
    const double e = 1.0 / 255 + 1e-9;
    return std::abs(a.red - b.red) <= e && std::abs(a.green - b.green) <= e && std::abs(a.blue - b.blue) <= e && std::abs(a.alpha - b.alpha) <= e;
}

// The preferences every screen test starts from: the default theme, its palette applied, and
// the package rows showing version, description and compatibility, with the maintainer (not
// the source's name) and without incompatible packages.
void resetScreenPreferences();
// Starts the delegate's application in a window of its own and selects the tab at `index`.
// Answers the tab bar, and the tab's navigation stack in `navigation`; what is missing is
// recorded as a failure and answered as null.
std::shared_ptr<ZPTabBarController> openTab(ZPTessaline& delegate, long index, std::shared_ptr<ui::NavigationController>& navigation);
// Ends the application a screen test started: the work queued on the main queue runs and the
// transitions under way end, the start's repair and any source refresh end, the window is
// emptied and dropped, the shared delegate forgotten, and the service origin and the theme
// preferences are put back as every test starts with them. The store is the caller's.
void endApplication(std::shared_ptr<ZPTessaline>& delegate);

// Runs the loop until every block the main queue holds now has run (a block queued behind
// them has run); false when the fail-safe passed first. What a call posted on the main queue
// has then reached the screens, with no set time waited. Delayed blocks are not waited for.
bool runQueuedWork();

// Runs the loop until a transition (a push, a presentation, a dismissal) begun before the call
// has ended: its completion is due no later than a block queued now to run a transition's time
// later. False when the fail-safe passed first.
bool runUntilTransitionsEnded();

// The button the stack's navigation bar shows for the item with that title (as the bar writes
// it: "+" for an add item), so that a test clicks what a person clicks; null when none shows.
std::shared_ptr<ui::Button> barButton(ui::NavigationController& navigation, const std::string& title);
// The button the bar shows for that item of the top screen (a picture item has no title to
// find it by); null when the bar shows none for it.
std::shared_ptr<ui::Button> barButton(ui::NavigationController& navigation, const ui::BarButtonItem& item);

// Presses as a person makes them, on what the window shows. Each answers whether it pressed;
// when it did not, it says why (the view hidden, disabled, outside the window or covered by
// another at that point) and nothing is pressed.
//
// A click at the view's centre, delivered to whatever the window shows at that point. A view
// out of sight is first brought into it with the mouse wheel over the list or page it lies in.
::testing::AssertionResult clickOnScreen(ui::View& view);
// The same at a point of the view (in its own points), as on a part of a larger control.
::testing::AssertionResult clickOnScreenAt(ui::View& view, ui::Point point);
// A click on the middle of the segment.
::testing::AssertionResult clickSegment(ui::SegmentedControl& control, size_t index);
// A click on the row: the list (or the page around it) is turned with the wheel until the row
// shows, then its cell is clicked where it shows.
::testing::AssertionResult clickRow(ui::TableView& table, ui::IndexPath path);
// A leftward mouse drag across the row, which shows the row's swipe actions.
::testing::AssertionResult swipeRow(ui::TableView& table, ui::IndexPath path);
// A right-click on the row, then a click on the choice with that title in the menu it opens.
::testing::AssertionResult chooseFromRowMenu(ui::TableView& table, ui::IndexPath path, const std::string& title);
// A click on the button of the alert's (or action sheet's) action with that title.
::testing::AssertionResult clickAlertAction(ui::AlertController& alert, const std::string& title);

// The folder screenshots go into (created inside the build folder).
std::string snapshotFolder();
// The maker's service origin app tests use when they serve none: loopback, refused at once.
inline constexpr const char* kUnservedServiceOrigin = "http://127.0.0.1:9";

} // namespace tessaline::test

namespace tessaline::ui {
inline void PrintTo(const Color& color, std::ostream* out)
{
    *out << color.description();
}
} // namespace tessaline::ui
