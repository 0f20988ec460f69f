#pragma once
// What tests and people use to look at screens: drive taps and presses as a finger would (real
// Qt mouse events), run the loop, and write screenshots.

#include "platform/ui/View.h"

#include <cstddef>
#include <functional>
#include <string>

namespace tessaline::ui {

class TabBarController;

// Makes sure the application exists; with no platform chosen, picks Qt's offscreen one.
void ensureApplication();

// Writes a PNG of the view as drawn (in its window when it has one); false on failure.
// A relative name goes into TESSALINE_SNAPSHOT_DIR, else the current folder.
bool snapshot(const View& view, const std::string& name);

namespace test {
// Press and release in the middle of the view (or at a point of it).
void tap(View& view);
void tapAt(View& view, Point point);
// A right-click, a double click (as Qt delivers it), a mouse drag from a point of the view by
// a distance, and a turn of the wheel by `dy` points (positive scrolls down) over the view.
void rightClick(View& view);
void doubleClick(View& view);
void drag(View& view, Point from, Point by);
// The same drag as a hand makes it, taking `seconds` from press to release while the event loop turns.
void drag(View& view, Point from, Point by, double seconds);
void wheel(View& view, double dy);
// A sideways turn (a tilting wheel or a touchpad) by `dx` points (positive scrolls right).
void wheelSideways(View& view, double dx);
// Typed on the keyboard, character by character, into whatever has the keyboard.
void typeText(View& view, const std::string& text);
// Press, hold for `seconds` while the loop runs, release.
void longPress(View& view, double seconds);
// A finger that stays down until release() lifts it (at the same point).
void press(View& view);
void release(View& view);
// Press inside, release outside the view.
void pressAndReleaseOutside(View& view);
// A key pressed and released on the keyboard of the window that shows `view`: the key goes to
// the focused view of that window (else the window itself), as the platform delivers it.
void pressKey(View& view, KeyPress key);
// The view of that window that has the keyboard, if any.
View* focusedView(View& view);
// How long a wait on a condition lasts at most: long enough for a loaded machine, while a
// wait whose condition holds ends at once.
inline constexpr double kFailSafeSeconds = 60;
// Runs the loop until `done` answers true; false when `timeoutSeconds` passed first.
bool runUntil(const std::function<bool()>& done, double timeoutSeconds = kFailSafeSeconds);
void runFor(double seconds);
// Taps the tab bar's button at `index` and runs the loop until that tab is selected; false when
// there is no such button or the tab was not selected in time.
bool tapTab(TabBarController& tabs, std::size_t index);
} // namespace test

} // namespace tessaline::ui
