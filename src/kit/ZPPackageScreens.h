#pragma once
// The screen a package list opens for a package: the web depiction when the package's source
// asks for its original depictions, else the native details screen.

#include "platform/Value.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaline {

class GetPackageCell;
class ZPPalette;

// The table delegate of a package list whose rebuilds and icon fetches wait while the user
// scrolls: a drag begins the scroll, and its end (or the end of its momentum) calls
// scrollingEnded(), which runs what waited and clears m_isScrolling.
class PackageListTableDelegate : public ui::TableViewDelegate {
public:
    bool isScrolling() const { return m_isScrolling; }

    void scrollViewWillBeginDragging(ui::ScrollView&) override;
    void scrollViewDidEndDragging(ui::ScrollView&, bool willDecelerate) override;
    void scrollViewDidEndDecelerating(ui::ScrollView&) override;

protected:
    virtual void scrollingEnded() = 0;

    bool m_isScrolling = false;
};

// `followSourceSetting` NO always gives the details screen (the wishlist's rule). Null when no
// package has the identifier.
std::shared_ptr<ui::ViewController> screenForPackage(const std::string& identifier, bool followSourceSetting);

// A rightward swipe over `view` pops `screen` off its navigation stack, as the edge swipe does
// on the phone.
void addBackSwipe(ui::View& view, const std::shared_ptr<ui::ViewController>& screen);

// The section a package of a list sorted by name stands in: the capitalised first grapheme of
// its name, "#" for a name with none.
std::string packageSectionKeyForName(const std::string& name);

// Rows of (identifier, text or nothing) in the store's ascending order for texts: missing values
// first, then letters ignoring case and marks, then the exact bytes; ties keep the store's order.
void sortRowsByText(std::vector<std::vector<Value>>& rows);

// The header of a section of a package list: its text in bold, on the palette's foreground.
std::shared_ptr<ui::View> packageSectionHeaderView(const std::string& text, const std::shared_ptr<ZPPalette>& palette);

// Queues the package, or takes it out of the queue (telling every other control of it), and
// brings the rows of `table` showing it to its new state.
void queuePackageShownIn(ui::TableView& table, const std::string& identifier);
void removePackageShownInFromQueue(ui::TableView& table, const std::string& identifier);

// The swipe action that queues a package or, when `queued`, takes it out of the queue: runs
// `toggle`, then tells the table the action is done.
ui::ContextualAction queueSwipeAction(bool queued, std::string title, std::function<void()> toggle);

// A get-button row whose tap queues its package and whose long press opens the package's
// options sheet, both through the navigator: the factory a package list registers.
std::shared_ptr<GetPackageCell> makeQueueingPackageCell(const std::string& reuseIdentifier);

// The visible package row of `identifier` shows its icon again.
void updateIconOfPackageRow(ui::TableView& table, const std::string& identifier);

// Every visible package row fetches its icon, held back while the list moved.
void updateIconsOfVisiblePackageRows(ui::TableView& table);

} // namespace tessaline
