/*
 * Shows one developer's profile as a scrolling page with a follow toggle, contact and link rows,
 * and a preview of at most two of their packages. The opener sets the profile first; viewDidLoad()
 * then wires both tables to this object and calls getDeveloperInformations(), which fills the key,
 * value and package lists and works out the table heights. layout() stacks the views from those
 * heights and from the hidden flags, while the table callbacks read the lists by row number. Taps
 * on information rows go through selectInformation(), which checks links again before opening
 * them. Packages are held as identifiers and looked up in the shared package list whenever a row
 * is drawn or tapped.
 */
#include "manage/DeveloperDetailsViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"

#include "kit/extensions/ZPRemoteImage.h"
#include "kit/cells/SearchCell.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "kit/cells/GetPackageCell.h"
#include "engine/sources/ZPRSources.h"
#include "manage/PackagesTableViewController.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/net/PercentEncoding.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ExternalURL.h"

#include <algorithm>
#include <cctype>

namespace tessaline {

namespace {

// Used both to register the information cell and to dequeue it, so the two must stay the same
// string.
const char* kGenericCell = "genericCell";
constexpr double kMargin = 20;
constexpr double kAvatarSize = 100;
// Directory texts are shown whole up to a screenful; beyond that they are not a biography.
constexpr std::size_t kMaximumTextBytes = 4096;

// Cuts by bytes, then steps back to a UTF-8 character boundary. If a three-byte character starts
// at byte 4095, text[4096] is a continuation byte, so end drops to 4095 and the whole character is
// left out. The ellipsis is added after the cut, so a shortened result can be slightly longer than
// kMaximumTextBytes.
std::string bounded(const std::string& text)
{
    if (text.size() <= kMaximumTextBytes)
        return text;
    std::size_t end = kMaximumTextBytes;
    // Never cut a character in two.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "…";
}

// Accepts a value by its form alone: at most 2048 bytes, no blanks, line breaks, quotes, angle
// brackets or backslashes, and a lower-case http or https scheme with at least one character after
// it. A bare scheme fails the size comparison. Callers trim first, because a single leading or
// trailing space is enough for a refusal.
bool isWebLink(const std::string& value)
{
    if (value.size() > 2048 || value.find_first_of(" \t\r\n\"<>\\") != std::string::npos)
        return false;
    for (const char* scheme : { "https://", "http://" })
        if (value.rfind(scheme, 0) == 0 && value.size() > std::char_traits<char>::length(scheme))
            return true;
    return false;
}

std::shared_ptr<ui::Label> makeLabel(ui::Font font, int lines = 1)
{
    auto label = std::make_shared<ui::Label>();
    label->setFont(font);
    label->setNumberOfLines(lines);
    return label;
}

// Only the location row shows its value. The other rows show a caption for what a tap does, so
// their values can stay in the exact form the action needs. An unknown key gives an empty text.
std::string rowText(const std::string& key, const std::string& value)
{
    if (key == "location")
        return stringWithFormatArguments(ZPLocalizedString("Location: %@"), { value });
    if (key == "repository")
        return ZPLocalizedString("Add developer repository");
    if (key == "homepage")
        return ZPLocalizedString("Visit website");
    if (key == "github")
        return ZPLocalizedString("Visit GitHub page");
    if (key == "twitter")
        return ZPLocalizedString("Go to Twitter profile");
    if (key == "email")
        return ZPLocalizedString("Contact by email");
    return {};
}

} // namespace

DeveloperDetailsViewController::DeveloperDetailsViewController() = default;
DeveloperDetailsViewController::~DeveloperDetailsViewController() = default;

// Turns a raw profile value into the address to open, or nothing. The key matters for Twitter
// alone, where a value that does not start with "http" is read as a handle: "@abc" loses its sign
// and becomes kTwitterProfiles followed by "abc", while "a/b" is refused because of the slash.
// Every other value must already be a complete web link. The check that fills the rows and the tap
// handler both call this, so they agree on what can be opened.
std::optional<std::string> DeveloperDetailsViewController::linkForKey(const std::string& key, const std::string& rawValue)
{
    const std::string value = trimmedText(rawValue);
    if (key == "twitter" && value.rfind("http", 0) != 0) {
        std::string handle = value.rfind("@", 0) == 0 ? value.substr(1) : value;
        // A handle is letters, digits and underscores; anything else would reach another page.
        if (handle.empty() || handle.size() > 64
            || !std::all_of(handle.begin(), handle.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
            return std::nullopt;
        return std::string(kTwitterProfiles) + handle;
    }
    if (!isWebLink(value))
        return std::nullopt;
    return value;
}

std::optional<std::string> DeveloperDetailsViewController::mailLinkForAddress(const std::string& rawAddress, const std::string& subject)
{
    return developerMailLink(rawAddress, subject);
}

// Creates the views and their fixed texts; everything that depends on the profile waits for
// getDeveloperInformations(). Frames are left to layout().
void DeveloperDetailsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_scrollView = std::make_shared<ui::ContentScrollView>();
    m_avatar = std::make_shared<ui::ImageView>();
    m_nameLbl = makeLabel(ui::Font::boldSystemFontOfSize(24), 2);
    m_bioLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_informationsTitle = makeLabel(ui::Font::boldSystemFontOfSize(20));
    m_informationsTitle->setText(ZPLocalizedString("Information"));
    m_informationsTableView = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    // Neither table scrolls by itself. Each is given a height computed from its rows, and the
    // surrounding scroll view moves the page as a whole.
    m_informationsTableView->setScrollEnabled(false);
    m_pkgByThisDevTitle = makeLabel(ui::Font::boldSystemFontOfSize(20));
    m_seeAllBtn = std::make_shared<ui::Button>();
    m_seeAllBtn->setTitle(ZPLocalizedString("See All"));
    m_seeAllBtn->titleLabel()->setFont(ui::Font::systemFontOfSize(15));
    m_seeAllBtn->titleLabel()->setTextAlignment(ui::TextAlignment::Right);
    m_pkgTableView = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    m_pkgTableView->setScrollEnabled(false);
    m_noPackagesLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_noPackagesLbl->setText(ZPLocalizedString("This developer has no packages"));
    // The list type is spelled out because the children are pointers to different view classes,
    // from which no common element type could be deduced.
    for (const auto& child : std::initializer_list<std::shared_ptr<ui::View>> { m_avatar, m_nameLbl, m_bioLbl, m_informationsTitle,
             m_informationsTableView, m_pkgByThisDevTitle, m_seeAllBtn, m_pkgTableView, m_noPackagesLbl })
        m_scrollView->contentView()->addSubview(child);
    view()->addSubview(m_scrollView);
}

// Order matters here: the follow state is read before the button that shows it is built, and the
// data sources and cell factories are in place before getDeveloperInformations() reloads the
// tables. The profile and the modal flag must be set before this runs, since a later change to
// either does not rebuild the page.
void DeveloperDetailsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    auto self = std::static_pointer_cast<DeveloperDetailsViewController>(shared_from_this());
    // Callbacks stored in the page's own views get a weak pointer; a strong one would form a cycle
    // that keeps the page alive after it is closed. shared_from_this() also requires that the page
    // is already owned by a shared_ptr, so this cannot move into the constructor.
    std::weak_ptr<DeveloperDetailsViewController> weak = self;
    if (m_isShownModally) {
        auto close = ui::BarButtonItem::withTitle(ZPLocalizedString("Close"), weakCall(weak, &DeveloperDetailsViewController::dismissVC));
        close->closesScreen = true;
        navigationItem().setLeftBarButtonItem(close);
    }
    addBackSwipe(*view(), self);
    m_isFollowed = ZPRDevelopers().isDeveloperFollowed(m_profile.fullName);
    updateFollowButton();
    setTitle(ZPLocalizedString("Developer Page"));

    for (const auto& table : { m_informationsTableView, m_pkgTableView }) {
        table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
        table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
        table->setBackgroundColor(ui::Color::clearColor());
        table->separatorColor = ui::Color::clearColor();
    }
    m_informationsTableView->registerCell(kGenericCell, [](const std::string& identifier) {
        return std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
    });
    m_pkgTableView->registerCell(GetPackageCell::kReuseIdentifier, makeQueueingPackageCell);
    m_seeAllBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &DeveloperDetailsViewController::seeAllPkgFromThisDev));
    view()->layoutHandler = weakCall(weak, &DeveloperDetailsViewController::layout);
    m_observers.push_back(ZPIconProvider::observePackageIconChanges(weak, &DeveloperDetailsViewController::iconChanged));
    m_avatar->setCornerRadius(kAvatarCornerRadius);
    m_avatar->setContentMode(ui::ContentMode::ScaleAspectFit);
    getDeveloperInformations();
}

void DeveloperDetailsViewController::getDeveloperInformations()
{
    loadAvatar();
    // Texts from the directory are shown as text, whatever markup they hold.
    m_nameLbl->setText(bounded(m_profile.fullName));
    // Trimming comes first so that a biography of nothing but blanks ends up empty, which hides
    // the label and makes layout() close the gap.
    m_bioLbl->setText(bounded(trimmedText(m_profile.biography)));
    m_bioLbl->setHidden(m_bioLbl->text().empty());

    // The two lists run in parallel: the entry at a given index in both describes the same table
    // row, so they are cleared and extended together. A profile with just a location and a valid
    // email gives the keys "location" and "email" as rows 0 and 1. The order of the fields array
    // is the order on screen.
    m_keys.clear();
    m_values.clear();
    const std::pair<const char*, const std::string*> fields[] = { { "location", &m_profile.location }, { "repository", &m_profile.repository },
        { "homepage", &m_profile.homepage }, { "github", &m_profile.github }, { "twitter", &m_profile.twitter }, { "email", &m_profile.email } };
    for (const auto& [key, field] : fields) {
        const std::string value = trimmedText(*field);
        if (value.empty())
            continue;
        // Copied into a std::string so that the comparisons below compare text; on the raw const
        // char* they would compare pointers.
        const std::string name = key;
        // A row that could only fail is not offered.
        if ((name == "homepage" || name == "github" || name == "twitter") && !linkForKey(name, value))
            continue;
        if (name == "email" && !mailLinkForAddress(value))
            continue;
        if (name == "repository" && !isWebLink(value))
            continue;
        m_keys.push_back(name);
        // The location is displayed, so it is bounded like the other shown texts. The remaining
        // values are acted on, and shortening one would change where it leads.
        m_values.push_back(name == "location" ? bounded(value) : value);
    }

    m_devPackages.clear();
    // Without a store or a developer name the list stays empty, and the page then shows the "no
    // packages" label in place of the table and the See All button.
    if (auto store = ObjectStore::defaultStore(); store && !m_profile.fullName.empty()) {
        const bool showIncompatible = TessalinePersistentPreferences::sharedInstance().boolForKey("ShowIncompatiblePackages");
        const auto results = ZPRPackages::sharedPackages().packagesByMaintainer(m_profile.fullName, showIncompatible);
        for (const auto& value : results.values("identifier"))
            m_devPackages.push_back(value.stringValue());
    }
    m_pkgByThisDevTitle->setText(stringWithFormatArguments(ZPLocalizedString("Packages by %@"), { bounded(m_profile.fullName) }));

    const bool packages = !m_devPackages.empty();
    m_noPackagesLbl->setHidden(packages);
    m_seeAllBtn->setHidden(!packages);
    m_pkgTableView->setHidden(!packages);
    // One package gives 70, two or more give 140. This has to agree with numberOfRowsInSection(),
    // which stops at two rows; raising that limit alone would leave the extra rows outside the
    // table's frame.
    m_packagesHeight = packages ? (m_devPackages.size() == 1 ? kPackageRowHeight : 2 * kPackageRowHeight) : 0;
    // Three rows give 3 * 44 - 1 = 131, one less than the rows' full height. The empty case is
    // handled apart so that it does not come out as -1.
    m_informationsHeight = m_keys.empty() ? 0 : double(m_keys.size()) * kInformationRowHeight - 1;
    m_informationsTitle->setHidden(m_keys.empty());
    m_informationsTableView->setHidden(m_keys.empty());
    // Both reloads come last, since the row counts and cells are read from the lists filled above.
    m_informationsTableView->reloadData();
    m_pkgTableView->reloadData();
}

void DeveloperDetailsViewController::loadAvatar()
{
    // An image handed over by the opener is used as it is, and nothing is fetched.
    if (m_img && !m_img->isNull()) {
        m_avatar->setImage(*m_img);
        return;
    }
    // The page shows at once with the fallback; the avatar replaces it when it arrives, so a slow
    // or hanging server never holds the page back.
    m_avatar->setImage(SearchCell::placeholderImage());
    const std::string url = trimmedText(m_profile.avatarURL);
    // With no usable address the fallback set above simply stays.
    if (!isWebLink(url))
        return;
    std::weak_ptr<DeveloperDetailsViewController> weak = std::static_pointer_cast<DeveloperDetailsViewController>(shared_from_this());
    // The page may be closed before the answer arrives, so the callback holds it weakly and does
    // nothing once it is gone. An empty image leaves the fallback in place.
    fetchRemoteImage(url, kMaximumAvatarBytes, [weak](const ui::Image& image) {
        auto screen = weak.lock();
        if (screen && !image.isEmpty())
            screen->m_avatar->setImage(image);
    });
}

// Builds a new bar item on each call, because the title depends on m_isFollowed; call it after
// every change of that flag. The button is disabled for a profile without a name, as the name is
// the key under which following is stored.
void DeveloperDetailsViewController::updateFollowButton()
{
    std::weak_ptr<DeveloperDetailsViewController> weak = std::static_pointer_cast<DeveloperDetailsViewController>(shared_from_this());
    m_followedBtn = ui::BarButtonItem::withTitle(ZPLocalizedString(m_isFollowed ? "Unfollow" : "Follow"), weakCall(weak, &DeveloperDetailsViewController::changeIsDeveloperFollowedState));
    m_followedBtn->enabled = !m_profile.fullName.empty();
    navigationItem().setRightBarButtonItem(m_followedBtn);
    // The bar is refreshed after the new item is set, and only when the page sits in a navigation
    // controller.
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

void DeveloperDetailsViewController::changeIsDeveloperFollowedState()
{
    // The disabled button does not cover direct calls to this public method, so the empty name is
    // refused here as well.
    if (m_profile.fullName.empty())
        return;
    m_isFollowed = !m_isFollowed;
    ZPRDevelopers().setDeveloper(m_profile.fullName, m_isFollowed);
    updateFollowButton();
    auto alert = ui::AlertController::make(m_isFollowed ? "Followed" : "Unfollowed", "");
    std::weak_ptr<ui::ViewController> weakAlert = alert;
    // The delay starts in the completion handler, once the alert has been presented, not at the
    // tap. Both lambdas hold the alert weakly, so a pending timer neither keeps it alive nor acts
    // on one that has already gone.
    presentViewController(alert, true, [weakAlert] {
        // The alert only confirms the tap: it goes by itself a moment after it is shown.
        performAfterWithBlock(0.1, [weakAlert] {
            if (auto shown = weakAlert.lock())
                SearchCell::dismissAlertController(shown);
        });
    });
}

// The full list is given the same unshortened name that the preview query uses, so both ask for
// the same maintainer.
void DeveloperDetailsViewController::seeAllPkgFromThisDev()
{
    auto list = std::make_shared<PackagesTableViewController>();
    list->setTitle(stringWithFormatArguments(ZPLocalizedString("%@'s Packages"), { m_profile.fullName }));
    list->setMaintainer(m_profile.fullName);
    if (auto navigation = navigationController())
        navigation->pushViewController(list, true);
}

// Looks through the visible cells alone; a row drawn later asks for its icon in
// cellForRowAtIndexPath(). The cast skips cells of another type, and the search ends at the first
// match.
void DeveloperDetailsViewController::iconChanged(const std::string& identifier)
{
    for (const auto& visible : m_pkgTableView->visibleCells()) {
        auto cell = std::dynamic_pointer_cast<GetPackageCell>(visible);
        if (cell && cell->packageIdentifier() == identifier) {
            cell->updatePackageIcon();
            return;
        }
    }
}

void DeveloperDetailsViewController::dismissVC()
{
    dismissViewControllerAnimated(true);
}

void DeveloperDetailsViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_pkgTableView->separatorColor = ui::Color::clearColor();
    view()->setNeedsLayout();
}

// Places everything from top to bottom, with `top` as the running position. For a page without
// biography, with three information rows and two packages: the information title is at 150, its
// table at 190 with height 131, the packages title at 351, its table at 391 with height 140, and
// the content ends at 551. Hidden parts take no space, so the hidden flags and stored heights must
// be up to date before a pass.
void DeveloperDetailsViewController::layout()
{
    if (!m_scrollView)
        return;
    const double width = std::max(0.0, view()->bounds().width);
    const double height = std::max(0.0, view()->bounds().height);
    m_scrollView->setFrame({ 0, 0, width, height });
    // The column is centred and at most 720 wide. A width of 375 gives a column of 335 starting at
    // 20; a width of 1000 gives 720 starting at 140. Below 40 the column turns negative, which is
    // why `inner` is clamped to zero.
    const double column = std::min(width - 2 * kMargin, 720.0);
    const double left = std::max(kMargin, (width - column) / 2);
    const double inner = std::max(0.0, column);

    m_avatar->setFrame({ left, kMargin, kAvatarSize, kAvatarSize });
    const double textX = left + kAvatarSize + 16;
    // For a width of 375 the text starts at 136 and is 20 + 335 - 136 = 219 wide. On a very narrow
    // page the avatar uses up the column and the width is held at zero.
    const double textWidth = std::max(0.0, left + inner - textX);
    // The measured name height is kept between 30 and 60, so a long name cannot run past the
    // avatar beside it: 28 + 60 is still above its lower edge at 120.
    m_nameLbl->setFrame({ textX, kMargin + 8, textWidth, std::max(30.0, std::min(60.0, m_nameLbl->sizeThatFits({ textWidth, 60 }).height)) });
    double top = kMargin + kAvatarSize + 20;
    if (!m_bioLbl->isHidden()) {
        const double bioHeight = m_bioLbl->sizeThatFits({ inner, 4000 }).height;
        m_bioLbl->setFrame({ left, top, inner, bioHeight });
        top += bioHeight + 24;
    } else {
        top += 10;
    }
    if (!m_informationsTableView->isHidden()) {
        m_informationsTitle->setFrame({ left, top, inner, 28 });
        top += 40;
        m_informationsTableView->setFrame({ left, top, inner, m_informationsHeight });
        m_informationsTableView->setCornerRadius(10);
        top += m_informationsHeight + 30;
    }
    // The title gives up 80 on the right while the button is visible, so the two never overlap;
    // with the button hidden it gets the whole column.
    const double seeAllWidth = m_seeAllBtn->isHidden() ? 0 : 80;
    m_pkgByThisDevTitle->setFrame({ left, top, inner - seeAllWidth, 28 });
    if (!m_seeAllBtn->isHidden())
        m_seeAllBtn->setFrame({ left + inner - seeAllWidth, top, seeAllWidth, 28 });
    top += 40;
    if (!m_pkgTableView->isHidden()) {
        m_pkgTableView->setFrame({ left, top, inner, m_packagesHeight });
        top += m_packagesHeight + kMargin;
    } else {
        m_noPackagesLbl->setFrame({ left, top, inner, m_noPackagesLbl->sizeThatFits({ inner, 200 }).height });
        top += m_noPackagesLbl->frame().height + kMargin;
    }
    const auto& content = m_scrollView->contentView();
    // Only the size is replaced; the content view keeps its current origin, so a layout pass does
    // not shift it.
    content->setFrame({ content->frame().x, content->frame().y, width, top });
    m_scrollView->setContentSize({ width, top });
}

void DeveloperDetailsViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    // Needs both a palette and the views from loadView(); checking one label is enough because
    // loadView() creates them together.
    if (!palette || !m_nameLbl)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    for (const auto& label : { m_nameLbl, m_informationsTitle, m_pkgByThisDevTitle })
        label->setTextColor(palette->primaryTextColor());
    for (const auto& label : { m_bioLbl, m_noPackagesLbl })
        label->setTextColor(palette->secondaryTextColor());
    m_seeAllBtn->setTitleColor(palette->tintColor());
    m_pkgTableView->setBackgroundColor(palette->foregroundColor());
    // Cells take their colours when they are filled, so both tables are reloaded to bring the
    // visible rows into the new palette.
    m_informationsTableView->reloadData();
    m_pkgTableView->reloadData();
}

long DeveloperDetailsViewController::numberOfRowsInSection(ui::TableView& table, long section)
{
    if (section != 0)
        return 0;
    if (&table == m_informationsTableView.get())
        return long(m_keys.size());
    // Any table other than the information table counts as the package preview, which shows two
    // rows at most; the rest is reached through See All.
    return long(std::min<std::size_t>(m_devPackages.size(), 2));
}

double DeveloperDetailsViewController::heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath)
{
    // These are the same constants from which getDeveloperInformations() computes the table
    // heights, so rows and frames stay in step.
    return &table == m_informationsTableView.get() ? kInformationRowHeight : kPackageRowHeight;
}

// Fills a cell that may have been used for another row, so text, accessory and separator are set
// each time. A row outside the lists, or a package that can no longer be found, returns the cell
// without filling it.
std::shared_ptr<ui::TableViewCell> DeveloperDetailsViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    const auto palette = this->palette();
    const std::size_t row = std::size_t(indexPath.row);
    if (&table == m_informationsTableView.get()) {
        auto cell = table.dequeueReusableCellWithIdentifier(kGenericCell);
        if (!cell)
            cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, kGenericCell);
        if (row >= m_keys.size())
            return cell;
        // A location has no action behind it, so its row gets no disclosure arrow.
        const bool location = m_keys[row] == "location";
        cell->textLabel()->setText(rowText(m_keys[row], m_values[row]));
        cell->textLabel()->setFont(ui::Font::systemFontOfSize(17));
        cell->setAccessoryType(location ? ui::TableViewCellAccessory::None : ui::TableViewCellAccessory::DisclosureIndicator);
        if (palette) {
            cell->setBackgroundColor(palette->cellBackgroundColor());
            cell->textLabel()->setTextColor(palette->primaryTextColor());
        }
        return cell;
    }
    auto cell = std::dynamic_pointer_cast<GetPackageCell>(table.dequeueReusableCellWithIdentifier(GetPackageCell::kReuseIdentifier));
    if (!cell)
        cell = makeQueueingPackageCell(GetPackageCell::kReuseIdentifier);
    // The package is looked up anew for each drawing because the page keeps identifiers alone; the
    // row therefore shows the current record.
    const auto package = row < m_devPackages.size() ? ZPRPackages::sharedPackages().packageWithIdentifier(m_devPackages[row]) : std::nullopt;
    if (!package)
        return cell;
    cell->updateWithPackage(*package);
    cell->updateButtonTitleWithPackage(package, false);
    if (palette) {
        cell->setBackgroundColor(palette->cellBackgroundColor());
        cell->nameLbl()->setTextColor(package->isFree() ? palette->primaryTextColor() : palette->paidTextColor());
        cell->maintainerLbl()->setTextColor(palette->secondaryTextColor());
        cell->getBtn()->setBackgroundColor(palette->getButtonBackgoundColor());
        cell->getBtn()->setTitleColor(palette->getButtonTextColor());
    }
    cell->updatePackageIcon();
    // The last preview row has no line below it. With five packages numberOfRowsInSection()
    // returns 2, so row 1 hides its separator and row 0 shows it.
    cell->separator()->setHidden(indexPath.row == numberOfRowsInSection(table, 0) - 1);
    return cell;
}

void DeveloperDetailsViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    const std::size_t row = std::size_t(indexPath.row);
    if (&table == m_informationsTableView.get()) {
        if (row < m_keys.size())
            selectInformation(m_keys[row], m_values[row]);
        return;
    }
    if (row >= m_devPackages.size())
        return;
    // The lookup is repeated at the tap, since the package may have gone since the row was drawn;
    // in that case nothing is opened.
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(m_devPackages[row]);
    auto screen = screenForPackage(m_devPackages[row], false);
    if (!screen || !package)
        return;
    // A package without a name is titled with its identifier.
    screen->setTitle(package->name.value_or(package->identifier));
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

// Carries out the action of one information row. The value is the one stored in m_values, not a
// finished link: a Twitter row may hold a bare handle. For "repository" it must not be empty,
// because its last character is read; rows built by getDeveloperInformations() meet this.
void DeveloperDetailsViewController::selectInformation(const std::string& key, const std::string& value)
{
    if (key == "repository") {
        // Looks for the source first under the value exactly as given, then with a closing slash,
        // which is added when absent. An address written without the slash is thus still
        // recognised as one already configured.
        if (ZPRSource::objectForPrimaryKey(Value(value)) || ZPRSources::sourceExists(value.back() == '/' ? value : value + "/")) {
            m_errorCard = ErrorViewController::make();
            m_errorCard->showWithTitle(ZPLocalizedString("Source Error"),
                stringWithFormatArguments(ZPLocalizedString("The source specified by %@ has already been configured on your device."), { m_profile.fullName }),
                1, ZPLocalizedString("Close"), "", ZPErrorSelector());
            m_errorCard->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
            presentViewController(m_errorCard, true);
            return;
        }
        // Plain http is confirmed by the user through the manager's own warning first.
        ZPRSources::sharedSources().addSourceWithLocation(value, false);
        return;
    }
    if (key == "email") {
        if (const auto link = mailLinkForAddress(value)) {
            m_lastMailLink = *link;
            ui::openMailURL(*link);
        }
        return;
    }
    // The key picks the title of the web page screen. "location" and unknown keys get a null title
    // and end here without any action.
    const char* title = key == "homepage" ? "Website" : key == "github" ? "GitHub Page" : key == "twitter" ? "Twitter" : nullptr;
    if (!title)
        return;
    const auto link = linkForKey(key, value);
    if (!link)
        return;
    auto navigator = ZPNavigator::shared();
    // The page is pushed only if there is both a navigation controller to hold it and a navigator
    // to build it.
    if (auto navigation = navigationController(); navigation && navigator)
        navigation->pushViewController(navigator->webPageScreen(ZPLocalizedString(title), *link, false), true);
}

} // namespace tessaline
