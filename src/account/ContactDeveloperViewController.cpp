/*
 * Shows the page of one developer: avatar and name, a table with two contact rows, a table of
 * donation rows, and a bar button to follow or unfollow. One object is data source and delegate of
 * both tables and tells them apart by address. The developer's name has to be set before the view
 * loads, as the followed state is looked up then; the other content is filled in on each
 * appearance. A tapped row opens a web page or the mail program, or a card saying that the
 * developer gave no usable link.
 */
#include "account/ContactDeveloperViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"

#include "kit/cells/SearchCell.h"
#include "database/developers/ZPRDevelopers.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ExternalURL.h"

#include <algorithm>

namespace tessaline {

namespace {

const char* kGenericCell = "genericCell";
constexpr double kMargin = 20;
constexpr double kAvatarSize = 80;

bool isWebLink(const std::string& value)
{
    if (value.size() > 2048 || value.find_first_of(" \t\r\n\"<>\\") != std::string::npos)
        return false;
    return (value.rfind("https://", 0) == 0 && value.size() > 8) || (value.rfind("http://", 0) == 0 && value.size() > 7);
}

} // namespace

ContactDeveloperViewController::ContactDeveloperViewController() = default;
ContactDeveloperViewController::~ContactDeveloperViewController() = default;

// Empty when no link can be made from the address; the tap handler then shows a card in place of a
// mail. The package's name goes into the subject.
std::optional<std::string> ContactDeveloperViewController::mailLink() const
{
    return developerMailLink(m_email, "Tessaline 5: Question regarding " + m_packageName);
}

void ContactDeveloperViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_authorIcon = std::make_shared<ui::ImageView>();
    m_authorLbl = std::make_shared<ui::Label>();
    m_authorLbl->setFont(ui::Font::boldSystemFontOfSize(22));
    m_authorLbl->setNumberOfLines(2);
    m_contactTableView = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    // Neither table scrolls, because layout() gives each one the height of all its rows.
    m_contactTableView->setScrollEnabled(false);
    m_donationLinksTitle = std::make_shared<ui::Label>();
    m_donationLinksTitle->setFont(ui::Font::boldSystemFontOfSize(20));
    m_donationLinksTitle->setText(ZPLocalizedString("Donation Links"));
    m_donationTableView = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    m_donationTableView->setScrollEnabled(false);
    // The list's type is spelled out because the children are of different classes and none could
    // be deduced.
    for (const auto& child : std::initializer_list<std::shared_ptr<ui::View>> { m_authorIcon, m_authorLbl, m_contactTableView, m_donationLinksTitle, m_donationTableView })
        view()->addSubview(child);
}

void ContactDeveloperViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Developer Page"));
    auto self = std::static_pointer_cast<ContactDeveloperViewController>(shared_from_this());
    // An empty name is settled without asking the database. The button's title depends on this
    // flag, so it has to be read before updateFollowButton runs.
    m_isFollowed = !m_developerName.empty() && ZPRDevelopers().isDeveloperFollowed(m_developerName);
    updateFollowButton();
    for (const auto& table : { m_contactTableView, m_donationTableView }) {
        table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
        table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
        table->registerCell(kGenericCell, [](const std::string& identifier) {
            return std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
        });
    }
    addBackSwipe(*view(), self);
    std::weak_ptr<ContactDeveloperViewController> weak = self;
    view()->layoutHandler = weakCall(weak, &ContactDeveloperViewController::layout);
}

void ContactDeveloperViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    setContent();
}

void ContactDeveloperViewController::setContent()
{
    // An avatar that was never set and one that holds no picture both lead to the placeholder.
    m_authorIcon->setImage(m_developerAvatar && !m_developerAvatar->isNull() ? *m_developerAvatar : SearchCell::placeholderImage());
    // Half the side, 40 of 80, rounds the square image view into a circle.
    m_authorIcon->setCornerRadius(kAvatarSize / 2);
    m_authorIcon->setContentMode(ui::ContentMode::ScaleAspectFit);
    m_authorLbl->setText(m_developerName);
    for (const auto& table : { m_contactTableView, m_donationTableView }) {
        table->setBackgroundColor(ui::Color::clearColor());
        table->separatorColor = ui::Color::clearColor();
    }
    view()->setNeedsLayout();
}

// The content is a centred column of at most 720. A width of 1000 gives a column of 720 at x 140,
// a width of 400 one of 360 at x 20. Below 40 the column turns negative, so sizes use inner, which
// stops at zero. From top on, each block is placed below the one before it.
void ContactDeveloperViewController::layout()
{
    const double width = std::max(0.0, view()->bounds().width);
    const double column = std::min(width - 2 * kMargin, 720.0);
    const double left = std::max(kMargin, (width - column) / 2);
    const double inner = std::max(0.0, column);
    m_authorIcon->setFrame({ left, kMargin, kAvatarSize, kAvatarSize });
    m_authorLbl->setFrame({ left + kAvatarSize + 16, kMargin + 20, std::max(0.0, inner - kAvatarSize - 16), 40 });
    double top = kMargin + kAvatarSize + 24;
    m_contactTableView->setFrame({ left, top, inner, 2 * kRowHeight });
    m_contactTableView->setCornerRadius(10);
    top += 2 * kRowHeight + 30;
    m_donationLinksTitle->setFrame({ left, top, inner, 28 });
    top += 40;
    // The height follows the number of donation names, so a change in that list needs a new
    // layout.
    m_donationTableView->setFrame({ left, top, inner, double(m_donationNames.size()) * kRowHeight });
    m_donationTableView->setCornerRadius(10);
}

// Makes a new button each time, titled with what a press will do and not with the present state: a
// followed developer gets "Unfollow". The bar is told to refresh because it may already be on
// screen.
void ContactDeveloperViewController::updateFollowButton()
{
    std::weak_ptr<ContactDeveloperViewController> weak = std::static_pointer_cast<ContactDeveloperViewController>(shared_from_this());
    m_followedBtn = ui::BarButtonItem::withTitle(ZPLocalizedString(m_isFollowed ? "Unfollow" : "Follow"), weakCall(weak, &ContactDeveloperViewController::changeIsDeveloperFollowedState));
    m_followedBtn->enabled = !m_developerName.empty();
    navigationItem().setRightBarButtonItem(m_followedBtn);
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

// The flag is flipped first, since the stored state, the button and the message are all taken from
// its new value. An unfollowed developer thus ends up stored as followed, with "Unfollow" on the
// button and "Followed" in the message.
void ContactDeveloperViewController::changeIsDeveloperFollowedState()
{
    if (m_developerName.empty())
        return;
    m_isFollowed = !m_isFollowed;
    ZPRDevelopers().setDeveloper(m_developerName, m_isFollowed);
    updateFollowButton();
    auto alert = ui::AlertController::make(ZPLocalizedString(m_isFollowed ? "Followed" : "Unfollowed"), "");
    // The alert has no buttons, so the delayed block is what closes it. The block starts once the
    // alert is fully presented and holds it weakly, so one that is already gone is skipped.
    std::weak_ptr<ui::ViewController> weakAlert = alert;
    presentViewController(alert, true, [weakAlert] {
        performAfterWithBlock(0.1, [weakAlert] {
            if (auto shown = weakAlert.lock())
                SearchCell::dismissAlertController(shown);
        });
    });
}

void ContactDeveloperViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    // The palette can change before loadView has made the labels and tables, which are used
    // without further checks below.
    if (!palette || !m_authorLbl)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    m_authorLbl->setTextColor(palette->primaryTextColor());
    m_donationLinksTitle->setTextColor(palette->primaryTextColor());
    // Cells pick up their colours when they are made ready, so the tables are loaded again.
    m_contactTableView->reloadData();
    m_donationTableView->reloadData();
}

long ContactDeveloperViewController::numberOfRowsInSection(ui::TableView& table, long section)
{
    if (section != 0)
        return 0;
    return &table == m_contactTableView.get() ? 2 : long(m_donationNames.size());
}

std::shared_ptr<ui::TableViewCell> ContactDeveloperViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = table.dequeueReusableCellWithIdentifier(kGenericCell);
    if (!cell)
        cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, kGenericCell);
    // A negative row turns into a huge number here and fails the bounds check below, which leaves
    // the cell's text empty.
    const std::size_t row = std::size_t(indexPath.row);
    std::string text;
    // The order of these two rows has to match didSelectRowAtIndexPath, where row 0 opens the
    // profile and the other the mail.
    if (&table == m_contactTableView.get())
        text = ZPLocalizedString(row == 0 ? "Twitter" : "Email");
    else if (row < m_donationNames.size())
        text = m_donationNames[row];
    cell->textLabel()->setText(text);
    if (auto palette = this->palette()) {
        cell->textLabel()->setTextColor(palette->tintColor());
        cell->setBackgroundColor(palette->cellBackgroundColor());
    }
    return cell;
}

void ContactDeveloperViewController::showCard(const std::string& title, const std::string& message)
{
    m_errorCard = ErrorViewController::make();
    m_errorCard->showWithTitle(title, message, 1, "OK", "", ZPErrorSelector());
    m_errorCard->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    presentViewController(m_errorCard, true);
}

void ContactDeveloperViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    // Does nothing when the page is outside a navigation controller or there is no navigator.
    // Capturing this is enough, as the lambda is used only within this call.
    auto push = [this](const std::string& title, const std::string& url) {
        auto navigator = ZPNavigator::shared();
        if (auto navigation = navigationController(); navigation && navigator)
            navigation->pushViewController(navigator->webPageScreen(title, url, false), true);
    };
    if (&table == m_contactTableView.get()) {
        if (indexPath.row == 0) {
            // The desktop has no Twitter application: the profile opens in the in-app browser.
            if (isWebLink(m_twitter))
                push(m_developerName + "'s Twitter", m_twitter);
            else
                showCard(ZPLocalizedString("No Twitter Link"),
                    stringWithFormatArguments(ZPLocalizedString("%@ hasn't provided a Twitter link."), { m_developerName }));
            // Without this return, a tap on the first row would go on to the mail step as well.
            return;
        }
        // Only one plain address is handed to the mail program: an empty or odd value would open a
        // mail with addresses or fields of the package's choosing.
        if (const auto link = mailLink())
            ui::openMailURL(*link);
        else
            showCard(ZPLocalizedString("No Email Address"),
                stringWithFormatArguments(ZPLocalizedString("%@ hasn't provided an e-mail address."), { m_developerName }));
        return;
    }
    // Only the first donation row leads anywhere, to m_donateLink; a tap on another one just
    // clears its highlight.
    if (indexPath.row != 0)
        return;
    if (isWebLink(m_donateLink))
        push(stringWithFormatArguments(ZPLocalizedString("%@'s Donate Link"), { m_developerName }), m_donateLink);
    else
        showCard(ZPLocalizedString("No PayPal Link"), stringWithFormatArguments(ZPLocalizedString("%@ hasn't provided a PayPal link."), { m_developerName }));
}

} // namespace tessaline
