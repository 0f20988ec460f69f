/*
 * Loads the credits list once when the view loads, keeps the usable entries and shows each in a
 * table row. The answer is parsed in the request's callback and handed to the main thread, where
 * the list, the avatars and the look-up guard are changed. Avatars arrive later, one by one, and
 * each arrival reloads the table. Tapping a row searches the developer directory for the credit's
 * user name and pushes a page for the first match. Callbacks hold the screen weakly, so a pending
 * request does not keep a closed screen alive.
 */
#include "account/CreditsViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/extensions/ZPRemoteImage.h"
#include "kit/cells/SearchCell.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Value.h"
#include "platform/net/URLSession.h"
#include "platform/ui/Bars.h"
#include "webservices/maker/ZPDirectories.h"
#include "webservices/maker/ZPMakerService.h"

namespace tessaline {

namespace {

const char* kCell = "cell";

} // namespace

CreditsViewController::CreditsViewController() = default;
CreditsViewController::~CreditsViewController() = default;

void CreditsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_table = addFillingTableView();
}

// The table from loadView must exist by now. The cell class is registered and the data source set
// before fetchCredits, whose answer ends in reloadData.
void CreditsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Credits"));
    auto self = std::static_pointer_cast<CreditsViewController>(shared_from_this());
    m_table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    m_table->registerCell(kCell, [](const std::string& identifier) { return std::make_shared<SearchCell>(identifier); });
    addBackSwipe(*view(), self);
    fetchCredits();
}

void CreditsViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    // A clear table lets the view's own background through, which paletteDidChange colours.
    m_table->setBackgroundColor(ui::Color::clearColor());
    m_table->setFrame(view()->bounds());
}

// Needs the screen to be owned by a shared pointer, since shared_from_this fails otherwise. The
// time limit is read here, so a later setRequestTimeout has no effect on this request.
void CreditsViewController::fetchCredits()
{
    std::weak_ptr<CreditsViewController> weak = std::static_pointer_cast<CreditsViewController>(shared_from_this());
    const maker::Limits limits { kMaximumCreditsBytes, m_requestTimeout };
    maker::get("credits/credits.php", "", [weak](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
        std::vector<ZPCredit> credits;
        if (auto answer = maker::json(body, response, error); answer && answer->isArray()) {
            for (const Value& item : *answer->array()) {
                // Only kept entries count towards the limit: with 500 credits stored the loop
                // stops at the next item, while skipped entries use up no place.
                if (credits.size() >= kMaximumCredits)
                    break;
                // An entry of the wrong kind or without a name is no person to list.
                if (!item.isDictionary())
                    continue;
                ZPCredit credit { maker::text(item, "name").value_or(""), maker::text(item, "username").value_or(""),
                    maker::webAddress(item, "avatarURL").value_or(""), maker::text(item, "description").value_or("") };
                if (!credit.name.empty())
                    credits.push_back(std::move(credit));
            }
        } else {
            ZPLog("Error : %s", error ? error->localizedDescription.c_str() : "the credits are no list");
        }
        // This runs after a failure too, with an empty list, so the screen still becomes loaded
        // and the table is simply empty.
        performOnMainThread(weakly(weak, [credits = std::move(credits)](CreditsViewController& screen) mutable {
            screen.received(std::move(credits));
        }));
    }, limits);
}

void CreditsViewController::received(std::vector<ZPCredit> credits)
{
    m_loaded = true;
    for (auto& credit : credits) {
        // The avatar request must come before the move on the next line, which empties the
        // credit's strings.
        loadAvatar(credit);
        m_credits.push_back(std::move(credit));
    }
    m_table->reloadData();
}

// Asks for the picture and stores the result under the credit's name, so credits with the same
// name share one entry. The name is copied because the credit is moved away right after this call.
void CreditsViewController::loadAvatar(const ZPCredit& credit)
{
    const std::string name = credit.name;
    std::weak_ptr<CreditsViewController> weak = std::static_pointer_cast<CreditsViewController>(shared_from_this());
    auto store = weakly(weak, [name](CreditsViewController& screen, const ui::Image& image) {
        // An empty image stands for a failed load and is stored as the placeholder, so the map
        // then holds an entry for this name as well.
        screen.m_avatars[name] = image.isEmpty() ? SearchCell::placeholderImage() : image;
        screen.m_table->reloadData();
    });
    // A false result means that no fetch was started, so the same callback is run by hand with an
    // empty image and the row takes the placeholder path.
    if (!fetchRemoteImage(credit.avatarURL, kMaximumAvatarBytes, store))
        store(ui::Image());
}

// Gives the placeholder both while a picture is still loading and after a failed load; in the
// second case it comes out of the map.
ui::Image CreditsViewController::avatarForName(const std::string& name) const
{
    const auto found = m_avatars.find(name);
    return found == m_avatars.end() ? SearchCell::placeholderImage() : found->second;
}

std::shared_ptr<ui::TableViewCell> CreditsViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::dynamic_pointer_cast<SearchCell>(table.dequeueReusableCellWithIdentifier(kCell));
    if (!cell)
        cell = std::make_shared<SearchCell>(kCell);
    // A negative row turns into a huge unsigned number, so the single comparison below rejects it
    // together with rows past the end.
    const std::size_t row = std::size_t(indexPath.row);
    if (row >= m_credits.size())
        return cell;
    const auto& credit = m_credits[row];
    cell->setBackgroundColor(ui::Color::clearColor());
    // Cells are recycled and SearchCell can carry a developer and a follow callback; credits use
    // neither, so both are reset and the follow button is hidden below.
    cell->developerName.clear();
    cell->followStateChanged = nullptr;
    cell->iconView()->setImage(avatarForName(credit.name));
    cell->iconView()->setCornerRadius(SearchCell::kIconCornerRadius);
    cell->iconView()->setContentMode(ui::ContentMode::ScaleAspectFit);
    cell->nameLbl()->setText(credit.name);
    if (auto palette = this->palette())
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
    cell->subinfoLbl()->setText(credit.description);
    // The last row has no separator: with three credits, row 2 equals 3 - 1 and hides it. It is
    // set for each row, as a recycled cell may come from another position.
    cell->separator()->setHidden(indexPath.row == long(m_credits.size()) - 1);
    cell->followBtn()->setHidden(true);
    cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    cell->setNeedsLayout();
    return cell;
}

void CreditsViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, false);
    const std::size_t row = std::size_t(indexPath.row);
    if (row >= m_credits.size())
        return;
    // A double click looks the developer up once and opens one page.
    if (m_lookingUp)
        return;
    // A copy, because the answer arrives later and must not depend on a reference into m_credits.
    const ZPCredit credit = m_credits[row];
    // The directory is never asked for a term this short (a missing user name included) and its
    // client then never answers: such a credit opens nothing, and holds back no other.
    if (!ZPSearchDeveloper::isLongEnough(credit.username))
        return;
    // Set only after the length check, since a search that never answers would leave the guard set
    // and block every later tap.
    m_lookingUp = true;
    std::weak_ptr<CreditsViewController> weak = std::static_pointer_cast<CreditsViewController>(shared_from_this());
    // The client joins the words of the user name with "+". This look-up's own answer decides whom
    // the page shows, never another screen's search; whatever it is, it releases the guard.
    ZPSearchDeveloper::instance().searchDevelopers(credit.username, [weak, credit](std::optional<std::vector<ZPDeveloperProfile>> found) {
        // The guard and the navigation stack belong to the main thread, so the whole answer is
        // handled there.
        performOnMainThread([weak, credit, found = std::move(found)] {
            auto screen = weak.lock();
            // Released before the result is examined, so a failed or empty search still lets the
            // user tap again.
            if (screen)
                screen->m_lookingUp = false;
            if (!screen || !found || found->empty())
                return;
            auto navigator = ZPNavigator::shared();
            if (!navigator)
                return;
            // Stays empty while the avatar has not arrived, unlike avatarForName, which would give
            // the placeholder. After a failed load the stored placeholder is passed on.
            std::optional<ui::Image> avatar;
            if (auto stored = screen->m_avatars.find(credit.name); stored != screen->m_avatars.end())
                avatar = stored->second;
            // The first profile found is the one shown; further matches are ignored.
            auto page = navigator->developerScreen(found->front(), avatar);
            if (auto navigation = screen->navigationController())
                navigation->pushViewController(page, true);
        });
    });
}

void CreditsViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    if (palette)
        view()->setBackgroundColor(palette->backgroundColor());
    // Cells take their text colour when they are filled, so the rows must be filled again to show
    // the new palette. The table does not exist before loadView.
    if (m_table)
        m_table->reloadData();
}

} // namespace tessaline
