/*
 * Lays out a category row, picks the image and font weight for its name, and folds a category list
 * into groups that open and close. For an icon, applyCategoryIcon() gets an image name from
 * categoryIconForEntry() and gives it to showCategoryImage(), which supplies the loader for the
 * row's picture. Both steps consult one set of shipped image names, read once per process.
 * CategoryGroups keeps the members of each group aside while the caller holds the visible rows.
 * fold() prepares both, and toggle() and close() then edit those same rows.
 */
#include "kit/cells/CategoriesCell.h"

#include "database/icons/ZPIconImages.h"
#include "kit/cells/RowIcons.h"

#include "platform/LocalizedBundle.h"

#include <QCollator>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace tessaline {

namespace fs = std::filesystem;

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

const fs::path& categoryImagesFolder()
{
    static const fs::path folder = fs::path(LocalizedBundle::resourcesPath()) / "images" / "Categories";
    return folder;
}

// The names of the category images the application ships. A category name comes from a
// repository; it is only ever compared with these names, never made into a path.
const std::set<std::string>& shippedCategoryImages()
{
    static const std::set<std::string> names = [] {
        std::set<std::string> found;
        std::error_code error;
        // The error-code overloads keep a missing or unreadable folder from throwing. The set then
        // holds what was found so far, perhaps nothing, and stays that way until the process ends.
        for (fs::directory_iterator it(categoryImagesFolder(), error), end; !error && it != end; it.increment(error))
            if (it->path().extension() == ".png")
                found.insert(it->path().stem().string());
        return found;
    }();
    return names;
}

} // namespace

CategoriesCell::CategoriesCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
    , m_iconView(std::make_shared<ui::ImageView>())
    , m_nameLbl(std::make_shared<ui::Label>())
    , m_separator(std::make_shared<ui::View>())
{
    m_nameLbl->setFont(ui::Font::systemFontOfSize(17));
    m_separator->setBackgroundColor(ui::Color::lightGrayColor().withAlpha(0.4));
    auto content = contentView();
    content->addSubview(m_iconView);
    content->addSubview(m_nameLbl);
    content->addSubview(m_separator);
}

void CategoriesCell::setSeparatorTrailingConstraint(double constant)
{
    m_separatorTrailing = constant;
    // The separator gets its frame in layoutSubviews(), so the new inset shows only after another
    // layout pass.
    setNeedsLayout();
}

void CategoriesCell::layoutSubviews()
{
    // The base class lays out first, because the frames below are measured from the content view.
    ui::TableViewCell::layoutSubviews();
    const auto bounds = contentView()->bounds();
    const double icon = kIconSize;
    m_iconView->setFrame({ 16, (bounds.height - icon) / 2, icon, icon });
    // Name and separator share this left edge: a margin of 16, the icon, then a gap of 14. Widths
    // are held at 0 or more, for rows narrower than that.
    const double x = 16 + icon + 14;
    m_nameLbl->setFrame({ x, 0, std::max(0.0, bounds.width - x - 8), bounds.height });
    m_separator->setFrame({ x, bounds.height - 0.5, std::max(0.0, bounds.width - x - m_separatorTrailing), 0.5 });
}

CategoryIcon categoryIconForEntry(const std::string& entry)
{
    // An exact shipped name wins over the rules and is never bold, even where a rule for the same
    // text would make it so.
    if (shippedCategoryImages().count(entry))
        return { "Categories/" + entry, false };
    struct Rule {
        bool (*test)(const std::string&);
        const char* image;
        bool bold;
    };
    // The first match wins, so order matters. "App Addons" has to precede the looser "Addon"
    // tests, or it would get the "Addons" image. Likewise the prefix tests for "Addon" and
    // "Widget" stand before their contains tests: "Widgets (Clock)" is bold, "Lock Widgets" is
    // not. The tests are case-sensitive.
    static const Rule rules[] = {
        { [](const std::string& e) { return startsWith(e, "Theme") || contains(e, "Thème"); }, "Themes", true },
        { [](const std::string& e) { return startsWith(e, "App Addons"); }, "App Addons", false },
        { [](const std::string& e) { return startsWith(e, "Addon"); }, "Addons", true },
        { [](const std::string& e) { return contains(e, "Addon"); }, "Addons", false },
        { [](const std::string& e) { return startsWith(e, "Application"); }, "Applications", false },
        { [](const std::string& e) { return startsWith(e, "Cydget"); }, "Cydgets", false },
        { [](const std::string& e) { return startsWith(e, "Data_Storage"); }, "Data Storage", false },
        { [](const std::string& e) { return contains(e, "Font"); }, "Fonts", false },
        { [](const std::string& e) { return contains(e, "Network"); }, "Network", false },
        { [](const std::string& e) { return contains(e, "Terminal"); }, "Terminal", false },
        { [](const std::string& e) { return startsWith(e, "Tweak"); }, "Tweaks", true },
        { [](const std::string& e) { return contains(e, "Wallpaper"); }, "Wallpapers", false },
        { [](const std::string& e) { return startsWith(e, "Widget"); }, "Widgets", true },
        { [](const std::string& e) { return contains(e, "Widget"); }, "Widgets", false },
        { [](const std::string& e) { return contains(e, "Zeppelin"); }, "Zeppelin", false },
        { [](const std::string& e) { return e == "Cydia/Telesphoreo"; }, "Kelbrin", false },
    };
    for (const auto& rule : rules)
        if (rule.test(entry))
            return { std::string("Categories/") + rule.image, rule.bold };
    return { "Categories/Default", false };
}

ui::Image categoryImageNamed(const std::string& imageName)
{
    // Held through the file read too, so two threads asking for one image do not both load it;
    // other callers wait meanwhile.
    static std::mutex mutex;
    static std::map<std::string, ui::Image> cache;
    std::lock_guard lock(mutex);
    if (auto found = cache.find(imageName); found != cache.end())
        return found->second;
    // 11 is the length of "Categories/": "Categories/Fonts" becomes "Fonts", and a bare "Fonts"
    // passes unchanged.
    const std::string name = startsWith(imageName, "Categories/") ? imageName.substr(11) : imageName;
    ui::Image image;
    if (shippedCategoryImages().count(name))
        image = ui::Image::imageWithContentsOfFile((categoryImagesFolder() / (name + ".png")).string());
    if (image.isEmpty() && name != "Default") {
        // Not shipped: the default category image stands in (loaded outside the lock's reach
        // of this name, but under the same lock).
        if (auto fallback = cache.find("Categories/Default"); fallback != cache.end())
            image = fallback->second;
        else if (shippedCategoryImages().count("Default"))
            image = cache["Categories/Default"] = ui::Image::imageWithContentsOfFile((categoryImagesFolder() / "Default.png").string());
    }
    cache[imageName] = image;
    return image;
}

void showCategoryImage(const std::shared_ptr<ui::ImageView>& view, const std::string& imageName)
{
    // The loader keeps its own copy of the name, so it does not depend on the caller's string.
    RowIcons::show(view, "section:" + imageName, { CategoriesCell::kIconSize, CategoriesCell::kIconSize }, [imageName] {
        const std::string name = startsWith(imageName, "Categories/") ? imageName.substr(11) : imageName;
        // Not shipped: the default category image stands in.
        for (const std::string& candidate : { name, std::string("Default") })
            if (shippedCategoryImages().count(candidate))
                if (auto image = ZPIconImages::imageOfFile((categoryImagesFolder() / (candidate + ".png")).string(), "Categories/" + candidate, ImageLimits::icon()))
                    return *image;
        // Reached when neither the named image nor the default one is shipped and readable; the
        // row then gets a blank pixel.
        return Image::blank(1, 1);
    });
}

void applyCategoryIcon(CategoriesCell& cell, const std::string& entry)
{
    const CategoryIcon icon = categoryIconForEntry(entry);
    showCategoryImage(cell.iconView(), icon.imageName);
    // The font is set in both cases, since a reused cell may still be bold from its previous
    // entry. The size is read back from the label, so only the weight changes.
    const double size = cell.nameLbl()->font().pointSize;
    cell.nameLbl()->setFont(icon.bold ? ui::Font::boldSystemFontOfSize(size) : ui::Font::systemFontOfSize(size));
}

// --- CategoryGroups -------------------------------------------------------------------------

namespace {
struct GroupInfo {
    const char* prefix;
    const char* title;
};
// Indexed by Group, so the entries must stand in the order of that enumeration. The trailing
// spaces keep a title apart from a real category: "Tweaks" is not equal to "Tweaks   ", so
// groupWithTitle() does not take it for the group.
constexpr GroupInfo kGroups[CategoryGroups::kCount] = {
    { "Addon", "Addons   " },
    { "Theme", "Themes   " },
    { "Tweak", "Tweaks   " },
    { "Widget", "Widgets   " },
};
} // namespace

const char* CategoryGroups::title(Group group)
{
    return kGroups[group].title;
}

// The order of the tests settles entries with several flags: themes, tweaks, widgets, then addons.
// With both tweaks and addons set the answer is Tweaks; with none set there is no group.
std::optional<CategoryGroups::Group> CategoryGroups::groupWithFlags(bool addons, bool themes, bool tweaks, bool widgets)
{
    if (themes)
        return Themes;
    if (tweaks)
        return Tweaks;
    if (widgets)
        return Widgets;
    if (addons)
        return Addons;
    return std::nullopt;
}

std::optional<CategoryGroups::Group> CategoryGroups::groupWithTitle(const std::string& entry)
{
    for (size_t g = 0; g < kCount; ++g)
        if (entry == kGroups[g].title)
            return Group(g);
    return std::nullopt;
}

// Moves the entries that start with a group's prefix out of `rows` and puts one title in their
// place, with every group closed. It needs the plain category list: a title left from an earlier
// fold starts with its group's prefix and would be taken in as a member.
void CategoryGroups::fold(std::vector<std::string>& rows)
{
    for (auto& members : m_members)
        members.clear();
    m_collapsed.fill(true);
    size_t index = 0;
    while (index < rows.size()) {
        // A copy, because std::remove() overwrites elements of `rows` while still comparing
        // against this value.
        const std::string entry = rows[index];
        bool matched = false;
        for (size_t g = 0; g < kCount; ++g) {
            if (!startsWith(entry, kGroups[g].prefix))
                continue;
            m_members[g].push_back(entry);
            // Takes out every duplicate at once, so a member is kept only once. The index stays
            // put because the next row slides into its place: in "Fonts", "Tweaks (A)", "Tweaks
            // (A)", "Utilities", the match at 1 removes both, and index 1 is then "Utilities".
            rows.erase(std::remove(rows.begin(), rows.end(), entry), rows.end());
            matched = true;
            break;
        }
        if (!matched)
            ++index;
    }
    for (size_t g = 0; g < kCount; ++g)
        if (!m_members[g].empty())
            rows.push_back(kGroups[g].title);
    // Sorts titles and loose rows together, ignoring case. Members are already out of `rows`, so
    // they keep the order in which they were met.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(rows.begin(), rows.end(), [&collator](const std::string& a, const std::string& b) {
        return collator.compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
    });
}

void CategoryGroups::close(Group group, std::vector<std::string>& rows)
{
    // Removes members by value, wherever they stand, so closing a group that is already closed
    // changes nothing. m_members keeps them for the next opening.
    for (const auto& member : m_members[group])
        rows.erase(std::remove(rows.begin(), rows.end(), member), rows.end());
    m_collapsed[group] = true;
}

// Opens a closed group beneath its title and closes any other open one, or closes the group if it
// was open. The change reports the title's row as it stands afterwards.
CategoryGroups::Change CategoryGroups::toggle(Group group, std::vector<std::string>& rows)
{
    auto rowOfTitle = [&rows, group]() -> long {
        auto found = std::find(rows.begin(), rows.end(), kGroups[group].title);
        return found == rows.end() ? -1 : long(found - rows.begin());
    };
    Change change;
    if (!m_collapsed[group]) {
        close(group, rows);
        change.groupRow = rowOfTitle();
        return change;
    }
    const long row = rowOfTitle();
    // A group without members has no title in `rows`; it stays closed and the change keeps its
    // initial values.
    if (row < 0)
        return change;
    rows.insert(rows.begin() + row + 1, m_members[group].begin(), m_members[group].end());
    m_collapsed[group] = false;
    for (size_t g = 0; g < kCount; ++g)
        if (Group(g) != group && !m_collapsed[g])
            close(Group(g), rows);
    change.opened = true;
    // Searched again, because closing a group higher up moves the title. With "Addons" at 0 and
    // three members open, "Tweaks" stands at 4; once those members are gone it is at 1.
    change.groupRow = rowOfTitle();
    return change;
}

} // namespace tessaline
