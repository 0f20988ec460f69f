/*
 * Gives package lists their common behaviour: opening a package, sorting rows and naming their
 * sections, noting when the user scrolls, and queueing from swipes and buttons. Navigator calls
 * fetch the shared navigator at the moment they are needed and open or queue nothing while it is
 * null. Row updates walk the table's visible cells and keep those that are package cells, so rows
 * off screen are left as they are. Queue changes go to the store first, and the rows are then
 * redrawn from what the store holds.
 */
#include "kit/ZPPackageScreens.h"

#include "kit/ZPNavigator.h"
#include "kit/theme/ZPPalette.h"
#include "database/packages/ZPRPackages.h"
#include "kit/cells/GetPackageCell.h"
#include "kit/cells/PackageCell.h"
#include "platform/Dispatch.h"
#include "database/model/ZPRPackage.h"
#include "platform/ui/Bars.h"
#include "platform/store/TextFolding.h"
#include "platform/ui/Gesture.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace tessaline {

std::shared_ptr<ui::ViewController> screenForPackage(const std::string& identifier, bool followSourceSetting)
{
    auto navigator = ZPNavigator::shared();
    return navigator ? navigator->packageScreen(identifier, followSourceSetting) : nullptr;
}

void addBackSwipe(ui::View& view, const std::shared_ptr<ui::ViewController>& screen)
{
    // Held weakly: if the screen owns `view`, a strong pointer in the recognizer would keep the
    // screen alive through its own view. Once the screen is gone, the swipe does nothing.
    std::weak_ptr<ui::ViewController> weak = screen;
    auto backSwipe = std::make_shared<ui::SwipeGestureRecognizer>([weak](ui::GestureRecognizer&) {
        if (auto shown = weak.lock())
            if (auto navigation = shown->navigationController())
                navigation->popViewControllerAnimated(true);
    });
    backSwipe->setDirection(ui::SwipeDirection::Right);
    backSwipe->name = "backSwipe";
    view.addGestureRecognizer(backSwipe);
}

std::string packageSectionKeyForName(const std::string& name)
{
    if (name.empty())
        return "#";
    const auto first = static_cast<unsigned char>(name[0]);
    // An ASCII first byte is a whole grapheme only when no combining mark follows, and such marks
    // are never ASCII. "zebra" gives "Z" and "7zip" gives "7" here, while "e" followed by U+0301
    // goes to the grapheme finder. A carriage return goes there too, because CR LF counts as one
    // grapheme.
    if (first < 0x80 && (name.size() == 1 || static_cast<unsigned char>(name[1]) < 0x80) && first != '\r')
        return std::string(1, static_cast<char>(first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first));
    const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    // toNextBoundary() gives -1 when it finds no boundary, and the whole text is then taken.
    // Upper-casing can lengthen the key: "ß" becomes "SS".
    const QString initial = text.left(end > 0 ? end : text.size()).toUpper();
    if (initial.isEmpty())
        return "#";
    return initial.toStdString();
}

// Folds each text once into a key, sorts the keys, then moves the rows into that order, so that no
// folding happens inside the comparison. Each row needs at least two columns, as column 1 is read
// without a check.
void sortRowsByText(std::vector<std::vector<Value>>& rows)
{
    struct Key {
        bool present;
        std::string folded;
        // Points into the row's own value, so the rows must not move until the sort is over. A
        // missing text points to kEmpty instead, which spares the comparison a null check.
        const std::string* text;
        size_t index;
    };
    static const std::string kEmpty;
    std::vector<Key> keys;
    keys.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string* text = rows[i][1].string();
        Key key { text != nullptr, {}, text ? text : &kEmpty, i };
        if (text) {
            // ASCII text carries no marks, so lowering A to Z is enough and the general folding is
            // skipped.
            const bool ascii = std::all_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (ascii) {
                key.folded = *text;
                for (char& c : key.folded)
                    if (c >= 'A' && c <= 'Z')
                        c = static_cast<char>(c - 'A' + 'a');
            } else {
                key.folded = TextFolding::foldCaseAndDiacritics(*text);
            }
        }
        keys.push_back(std::move(key));
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        // True when only `a` lacks a text, which puts missing values first. Of "apple", "Zoo" and
        // "Apple", the two apples fold alike and come before "zoo"; their bytes then decide, and
        // "Apple" leads because 'A' (0x41) is below 'a' (0x61).
        if (a.present != b.present)
            return !a.present;
        if (const int folded = a.folded.compare(b.folded); folded != 0)
            return folded < 0;
        return a.text->compare(*b.text) < 0;
    });
    std::vector<std::vector<Value>> sorted;
    sorted.reserve(rows.size());
    // Each index occurs once among the keys, so no row is moved from twice.
    for (const auto& key : keys)
        sorted.push_back(std::move(rows[key.index]));
    rows = std::move(sorted);
}

void PackageListTableDelegate::scrollViewWillBeginDragging(ui::ScrollView&)
{
    m_isScrolling = true;
}

void PackageListTableDelegate::scrollViewDidEndDragging(ui::ScrollView&, bool willDecelerate)
{
    // A drag let go without momentum never decelerates: the scroll ends here, or every rebuild
    // would wait for some later fling. (Wheel and scroll-bar scrolling never begin a drag.)
    if (!willDecelerate)
        scrollingEnded();
}

void PackageListTableDelegate::scrollViewDidEndDecelerating(ui::ScrollView&)
{
    scrollingEnded();
}

std::shared_ptr<ui::View> packageSectionHeaderView(const std::string& text, const std::shared_ptr<ZPPalette>& palette)
{
    auto header = std::make_shared<ui::View>();
    auto label = std::make_shared<ui::Label>();
    label->setText(text);
    label->setFont(ui::Font::boldSystemFontOfSize(13));
    if (palette) {
        header->setBackgroundColor(palette->foregroundColor());
        header->setTintColor(palette->foregroundColor());
        label->setTextColor(palette->primaryTextColor());
    }
    header->addSubview(label);
    // The header stores this handler, so capturing the header strongly would make it own itself.
    // The label is inset by 16 on both sides: a width of 320 leaves 288, and widths under 32 give
    // 0 rather than a negative frame.
    header->layoutHandler = [weakHeader = std::weak_ptr<ui::View>(header), label] {
        if (auto view = weakHeader.lock())
            label->setFrame({ 16, 0, std::max(0.0, view->bounds().width - 32), view->bounds().height });
    };
    return header;
}

namespace {

void updateQueuingIconsOfPackageRows(ui::TableView& table, const std::string& identifier)
{
    // Read again from the store, so the icon shows the state after the queue change. When the
    // package is no longer found, the rows keep their icons.
    const auto fresh = ZPRPackage::objectForPrimaryKey(Value(identifier));
    if (!fresh)
        return;
    for (const auto& cell : table.visibleCells())
        if (auto row = std::dynamic_pointer_cast<PackageCell>(cell); row && row->packageIdentifier() == identifier)
            row->updateQueuingIconWithPackage(*fresh);
}

} // namespace

void queuePackageShownIn(ui::TableView& table, const std::string& identifier)
{
    if (auto navigator = ZPNavigator::shared())
        navigator->queuePackage(identifier, std::nullopt);
    updateQueuingIconsOfPackageRows(table, identifier);
}

void removePackageShownInFromQueue(ui::TableView& table, const std::string& identifier)
{
    auto package = ZPRPackage::objectForPrimaryKey(Value(identifier));
    if (!package)
        return;
    // The change is stored before the rows are updated, because they read it back from the store.
    // The notification is posted later on the main queue and carries its own copy of the
    // identifier, as the caller's string may be gone by then.
    ZPRPackages::sharedPackages().setPackageObject(*package, false, std::nullopt, 0);
    // Every other control of this package (get buttons, other rows) follows the new state.
    Dispatch::main().async([identifier] { NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName(identifier)); });
    updateQueuingIconsOfPackageRows(table, identifier);
}

ui::ContextualAction queueSwipeAction(bool queued, std::string title, std::function<void()> toggle)
{
    ui::ContextualAction action;
    action.style = ui::ContextualActionStyle::Normal;
    action.title = std::move(title);
    action.backgroundColor = queued ? ui::Color::rgb(1.0, 0.231, 0.188) : ui::Color::rgb(0, 0.67, 0.88, 1);
    // The action owns `toggle`, so whatever it captures lives as long as the action. Completion
    // follows the toggle and reports true whatever the toggle did.
    action.handler = [toggle = std::move(toggle)](std::function<void(bool)> completion) {
        toggle();
        if (completion)
            completion(true);
    };
    return action;
}

void updateIconOfPackageRow(ui::TableView& table, const std::string& identifier)
{
    for (const auto& cell : table.visibleCells())
        if (auto row = std::dynamic_pointer_cast<PackageCell>(cell); row && row->packageIdentifier() == identifier) {
            // One row is enough here, unlike the queueing icons, which are updated on every
            // matching row.
            row->updatePackageIcon();
            return;
        }
}

void updateIconsOfVisiblePackageRows(ui::TableView& table)
{
    for (const auto& cell : table.visibleCells())
        if (auto row = std::dynamic_pointer_cast<PackageCell>(cell))
            row->updatePackageIcon();
}

std::shared_ptr<GetPackageCell> makeQueueingPackageCell(const std::string& reuseIdentifier)
{
    auto cell = GetPackageCell::make(reuseIdentifier);
    // Neither callback captures a package: the identifier arrives with the tap, so a cell reused
    // for another package needs no new callbacks. The tapped button is passed on to the navigator
    // as well.
    cell->onGet = [](const std::string& identifier, const std::shared_ptr<ui::Button>& button) {
        if (auto navigator = ZPNavigator::shared())
            navigator->queuePackage(identifier, std::nullopt, button);
    };
    cell->onOptions = [](const std::string& identifier) {
        if (auto navigator = ZPNavigator::shared())
            navigator->presentPackageOptions(identifier);
    };
    return cell;
}

} // namespace tessaline
