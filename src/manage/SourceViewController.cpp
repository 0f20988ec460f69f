/*
 * Shows one source with its details, links and store login, and doubles as the form for adding a
 * new one. m_sourceLocation says which source is meant and m_source is its stored record, null
 * while there is none; setSourceDictionaryFromSourceObject looks the record up, and updateButtons
 * and updateSource then draw from it, so they have to run after it. A typed address goes through
 * editingDidEnd, which refuses it, switches to a source already stored, or adds it. When a source
 * update is announced, sourceRefreshed repeats the lookup and the drawing on the main thread.
 */
#include "manage/SourceViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/ErrorViewController.h"
#include "database/packages/ZPRPackages.h"
#include "database/parsing/ZPStringExtensions.h"
#include "engine/sources/ZPRSources.h"
#include "engine/sources/ZPSourceLocation.h"
#include "manage/PackagesTableViewController.h"
#include "platform/ui/ScrollView.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/net/PercentEncoding.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/Image.h"
#include "webservices/keychain/ZPKeychainBindings.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cmath>
#include "database/sources/ZPRSourceRecords.h"
#include "kit/cells/RowIcons.h"

namespace tessaline {

namespace {

// One slot shared by all instances of the screen, created on first use. While it is empty,
// editingDidEnd adds sources through ZPRSources instead.
SourceViewController::SourceAdder& sourceAdder()
{
    static SourceViewController::SourceAdder adder;
    return adder;
}

constexpr ui::Color kSystemRed = ui::Color::rgb(1.0, 0.231, 0.188);
// The text is also the key given to ZPLocalizedString, so a change of wording here needs the same
// change in the translations.
constexpr const char* kInvalidAddressMessage
    = "This is not a source address. A source address starts with https:// (or http://) and names a host, with a port from 1 to 65535 if any, such as https://repo.example.org/.";

// Treats a missing value and an empty one alike, so a record with a blank link or endpoint counts
// as having none.
bool isNonEmpty(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

} // namespace

SourceViewController::SourceViewController() = default;
// The repeating timer would otherwise go on firing after the screen is gone; its weak call would
// then find nothing to update.
SourceViewController::~SourceViewController()
{
    if (m_refreshTimeTimer)
        m_refreshTimeTimer->invalidate();
}

void SourceViewController::setSourceAdder(SourceAdder adder)
{
    sourceAdder() = std::move(adder);
}

bool SourceViewController::stringIsValidURL(const std::string& text)
{
    if (text.empty() || text == "http://" || text == "https://")
        return false;
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
}

// Trims first, so a contact of blanks alone counts as missing. A contact with ? or & is turned
// down because those characters separate the fields of a mailto address, and the subject is
// appended as such a field.
std::optional<std::string> SourceViewController::mailURLForContact(const std::string& contact)
{
    const std::string address = trimmedText(contact);
    if (address.empty() || address.find_first_of("?&") != std::string::npos)
        return std::nullopt;
    return "mailto:" + percentEncoded(address) + "?subject=" + percentEncoded("Regarding Tessaline source");
}

// Returns just the value label, which updateSource fills; the title label goes into m_rowTitles so
// that paletteDidChange can colour it. The frame sets only the height of 28, which the layout
// handler in loadView adds up; the stack gives the width.
std::shared_ptr<ui::Label> SourceViewController::addRow(const std::string& title)
{
    auto row = std::make_shared<ui::StackView>(ui::LayoutAxis::Horizontal);
    row->spacing = 8;
    auto titleLbl = std::make_shared<ui::Label>();
    titleLbl->setText(title);
    auto value = std::make_shared<ui::Label>();
    value->setTextAlignment(ui::TextAlignment::Right);
    value->setAdjustsFontSizeToFitWidth(true);
    row->addArrangedSubview(titleLbl);
    row->addArrangedSubview(value);
    row->setFrame({ 0, 0, 0, 28 });
    m_stack->addArrangedSubview(row);
    m_rowTitles.push_back(titleLbl);
    return value;
}

// Rows appear in the order in which they are added to m_stack. The empty view added last has to
// stay last, because the layout handler leaves the final row out of its sum.
void SourceViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_stack = std::make_shared<ui::StackView>(ui::LayoutAxis::Vertical);
    m_stack->spacing = 8;
    // In a short window the rows scroll rather than run off its bottom or under the floating
    // indicator.
    m_scrollView = std::make_shared<ui::ContentScrollView>();
    view()->addSubview(m_scrollView);
    m_scrollView->setFillsSuperview(true);
    m_scrollView->contentView()->addSubview(m_stack);
    view()->layoutHandler = [this] {
        const auto bounds = view()->bounds();
        // Sums the visible rows without the filler at the end; index + 1 < size also keeps an
        // empty stack from underflowing. With the store row hidden, the heights set below come to
        // 363 and the ten gaps of 8 to 80, together 443.
        double natural = 0;
        const auto& rows = m_stack->arrangedSubviews();
        for (size_t index = 0; index + 1 < rows.size(); ++index)
            if (!rows[index]->isHidden())
                natural += rows[index]->frame().height + m_stack->spacing;
        // The stack is as tall as the window less 16 at top and bottom, or as its rows if they
        // need more. With 443 of rows, a window of 600 gives 568, leaving 125 for the filler and
        // nothing to scroll; one of 400 gives 443, so the content is 475 tall and scrolls by 75.
        const double height = std::max(bounds.height - 32, natural);
        m_scrollView->setFrame(bounds);
        m_scrollView->setContentSize({ bounds.width, height + 32 });
        // Shifted up by the current offset, so a relayout while scrolled, such as when the store
        // row appears, does not jump back to the top.
        m_scrollView->contentView()->setFrame({ 0, -m_scrollView->contentOffset().y, bounds.width, height + 32 });
        m_stack->setFrame({ 16, 16, std::max(0.0, bounds.width - 32), height });
    };

    auto header = std::make_shared<ui::StackView>(ui::LayoutAxis::Horizontal);
    header->spacing = 12;
    header->setFrame({ 0, 0, 0, 72 });
    m_iconView = std::make_shared<ui::ImageView>();
    m_iconView->setFrame({ 0, 0, 72, 72 });
    m_iconView->setCornerRadius(72 * 0.2237);
    header->addArrangedSubview(m_iconView);
    auto titles = std::make_shared<ui::StackView>(ui::LayoutAxis::Vertical);
    m_topStatusLbl = std::make_shared<ui::Label>();
    m_topStatusLbl->setFont(ui::Font::boldSystemFontOfSize(12));
    m_nameLbl = std::make_shared<ui::Label>();
    m_nameLbl->setFont(ui::Font::boldSystemFontOfSize(24));
    titles->addArrangedSubview(m_topStatusLbl);
    titles->addArrangedSubview(m_nameLbl);
    header->addArrangedSubview(titles);
    m_stack->addArrangedSubview(header);

    m_urlField = std::make_shared<ui::TextField>();
    m_urlField->setFrame({ 0, 0, 0, 36 });
    m_stack->addArrangedSubview(m_urlField);

    m_descriptionLbl = std::make_shared<ui::Label>();
    m_descriptionLbl->setNumberOfLines(0);
    // A box of two lines' height keeps the rows below still whatever the description says.
    auto descriptionBox = std::make_shared<ui::View>();
    descriptionBox->setFrame({ 0, 0, 0, 44 });
    descriptionBox->addSubview(m_descriptionLbl);
    m_descriptionLbl->setFillsSuperview(true);
    m_descriptionLbl->setNumberOfLines(2);
    m_stack->addArrangedSubview(descriptionBox);

    auto depictionRow = std::make_shared<ui::View>();
    depictionRow->setFrame({ 0, 0, 0, 31 });
    m_depictionLbl = std::make_shared<ui::Label>();
    m_depictionLbl->setText(ZPLocalizedString("See Original Depictions"));
    m_depictionSwitch = std::make_shared<ui::Switch>();
    depictionRow->addSubview(m_depictionLbl);
    depictionRow->addSubview(m_depictionSwitch);
    // Raw pointers, because a shared pointer to the row inside the row's own handler would keep it
    // alive for good. The label and the switch are subviews of that same row.
    depictionRow->layoutHandler = [row = depictionRow.get(), label = m_depictionLbl.get(), toggle = m_depictionSwitch.get()] {
        const auto bounds = row->bounds();
        // The switch keeps its 51 by 31 at the right edge and the label ends 8 before it: in a row
        // 300 wide the switch starts at 249 and the label is 241 wide. A very narrow row gives the
        // label no width rather than a negative one.
        toggle->setFrame({ std::max(0.0, bounds.width - 51), 0, 51, 31 });
        label->setFrame({ 0, 0, std::max(0.0, bounds.width - 59), 31 });
    };
    m_stack->addArrangedSubview(depictionRow);

    m_organisationValue = addRow(ZPLocalizedString("Organisation"));
    m_statusValue = addRow(ZPLocalizedString("Status"));
    m_installedValue = addRow(ZPLocalizedString("Installed Packages"));
    m_numberValue = addRow(ZPLocalizedString("Number of Packages"));
    m_lastRegenValue = addRow(ZPLocalizedString("Last Refresh"));

    // Gets no height here: updateButtons sets it, and hides the row while the source has no
    // payment provider.
    m_repoStoreContainer = std::make_shared<ui::StackView>(ui::LayoutAxis::Horizontal);
    m_repoStoreContainer->spacing = 8;
    m_repoStoreContainer->distribution = ui::StackDistribution::FillEqually;
    m_logInOutButton = std::make_shared<ui::Button>();
    m_purchasedButton = std::make_shared<ui::Button>();
    m_purchasedButton->setTitle(ZPLocalizedString("Purchased"));
    m_repoStoreContainer->addArrangedSubview(m_logInOutButton);
    m_repoStoreContainer->addArrangedSubview(m_purchasedButton);
    m_stack->addArrangedSubview(m_repoStoreContainer);

    auto links = std::make_shared<ui::StackView>(ui::LayoutAxis::Horizontal);
    links->spacing = 8;
    links->distribution = ui::StackDistribution::FillEqually;
    links->setFrame({ 0, 0, 0, 40 });
    m_donateBtn = std::make_shared<ui::Button>();
    m_donateBtn->setTitle(ZPLocalizedString("Donate"));
    m_twitterButton = std::make_shared<ui::Button>();
    m_twitterButton->setTitle(ZPLocalizedString("Twitter"));
    m_emailButton = std::make_shared<ui::Button>();
    m_emailButton->setTitle(ZPLocalizedString("E-mail"));
    links->addArrangedSubview(m_donateBtn);
    links->addArrangedSubview(m_twitterButton);
    links->addArrangedSubview(m_emailButton);
    m_stack->addArrangedSubview(links);
    // Takes the height left below the rows so they keep their own.
    m_stack->addArrangedSubview(std::make_shared<ui::View>());

    m_progress = std::make_shared<ui::ProgressView>();
    view()->addSubview(m_progress);
}

// Wires up what loadView built. The location and m_isPresented have to be set before the view
// loads: the Close button and the lock on the address field are decided here and nowhere else in
// these methods.
void SourceViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    m_progress->setHidden(true);
    navigationItem().largeTitleDisplayMode = ui::LargeTitleDisplayMode::Never;
    std::weak_ptr<SourceViewController> weak = std::static_pointer_cast<SourceViewController>(shared_from_this());
    // Turns a method into a handler that holds the screen weakly, since the controls and bar items
    // it goes to belong to the screen and a strong pointer would form a cycle.
    auto run = [weak](void (SourceViewController::*action)()) {
        return [weak, action] {
            if (auto screen = weak.lock())
                (screen.get()->*action)();
        };
    };
    if (m_isPresented)
        navigationItem().setLeftBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Close"), run(&SourceViewController::dismissVC)));
    // The record has to be looked up before the payment check further down, because
    // hasPaymentProvider reads m_source.
    if (!m_sourceLocation.empty())
        setSourceDictionaryFromSourceObject();

    // The maker's repository cannot be retyped; every other address ends its edit on return.
    m_urlField->onReturn = weakly(weak, [](SourceViewController& screen) {
        screen.m_urlField->resignFirstResponder();
        screen.editingDidEnd();
    });
    m_urlField->setEnabled(m_sourceLocation != kMakerRepositoryLocation);
    m_depictionSwitch->addTarget(ui::ControlEvent::ValueChanged, run(&SourceViewController::seeOriginalDepictions));
    m_logInOutButton->addTarget(ui::ControlEvent::TouchUpInside, run(&SourceViewController::logInOut));
    m_purchasedButton->addTarget(ui::ControlEvent::TouchUpInside, run(&SourceViewController::openPurchased));
    m_donateBtn->addTarget(ui::ControlEvent::TouchUpInside, run(&SourceViewController::donate));
    m_twitterButton->addTarget(ui::ControlEvent::TouchUpInside, run(&SourceViewController::goToTwitter));
    m_emailButton->addTarget(ui::ControlEvent::TouchUpInside, run(&SourceViewController::contactEmail));

    // The notification's content is not looked at, so an update of another source also makes this
    // screen read its record again. The work is queued on the main thread because it changes
    // labels and buttons.
    m_sourceUpdated = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPRSourceUpdatedNotification, this, [weak](const Notification&) {
        Dispatch::main().async(weakCall(weak, &SourceViewController::sourceRefreshed));
    }));

    // Leaves the screen the way it was opened: a presented screen is dismissed, a pushed one is
    // popped from its navigation controller.
    auto backSwipe = std::make_shared<ui::SwipeGestureRecognizer>(weakly(weak, [](SourceViewController& screen, ui::GestureRecognizer&) {
        if (screen.m_isPresented)
            screen.dismissVC();
        else if (auto navigation = screen.navigationController())
            navigation->popViewControllerAnimated(true);
    }));
    backSwipe->setDirection(ui::SwipeDirection::Right);
    backSwipe->name = "backSwipe";
    view()->addGestureRecognizer(backSwipe);

    // Needs both: a stored token says nothing about whether the source's record still names a
    // payment endpoint.
    if (isLoggedIn() && hasPaymentProvider())
        ZPRepoStoreAPI::updadatePurchasedPackagesForSource(m_sourceLocation);
    navigationItem().rightBarButtonItems = {
        ui::BarButtonItem::withSystemItem(ui::SystemItem::Refresh, run(&SourceViewController::refreshSource)),
        ui::BarButtonItem::withSystemItem(ui::SystemItem::Action, run(&SourceViewController::shareSource)),
    };
    startRefreshTimeTimer();
}

void SourceViewController::startRefreshTimeTimer()
{
    // "Last Refresh" counts on while the screen is open, its ticks falling on the first second
    // of each minute.
    const double now = double(Date::now().secondsSince1970);
    const double delay = std::max(0.0, double(long(std::floor(now / 60) * 60 + 1 - now)));
    std::weak_ptr<SourceViewController> weak = std::static_pointer_cast<SourceViewController>(shared_from_this());
    Dispatch::main().asyncAfter(delay, weakly(weak, [weak](SourceViewController& screen) {
        // Starting again replaces the earlier timer instead of leaving two running.
        if (screen.m_refreshTimeTimer)
            screen.m_refreshTimeTimer->invalidate();
        // Fires every second and reaches the screen through a weak pointer, so the timer does not
        // keep a closed screen alive.
        screen.m_refreshTimeTimer = Timer::scheduledTimer(1.0, true, weakCall(weak, &SourceViewController::updateRefreshTime));
    }));
}

// Called by the timer, so it first makes sure that the label exists, the screen is in a window and
// the source has a refresh date. It rewrites this one label only, leaving the address field and
// the other rows alone.
void SourceViewController::updateRefreshTime()
{
    if (!isViewLoaded() || !window() || !m_source || !m_source->regenDate)
        return;
    m_lastRegenValue->setText(ZPStringExtensions::timeSince(*m_source->regenDate).value_or(ZPLocalizedString("never")));
}

void SourceViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    updateButtons();
    updateSource();
    if (!isSourceStringValid())
        m_urlField->becomeFirstResponder();
}

void SourceViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    m_urlField->keyboardAppearance = ui::KeyboardAppearance(palette->keyboardAppearance());
    m_urlField->setTextColor(palette->primaryTextColor());
    // The same colour goes to both the view's background and the field's own fill, so the two do
    // not differ: the palette's highlight in dark mode, a light grey otherwise.
    const ui::Color field = isDarkMode() ? palette->highlightColor() : ui::Color::white(0.93);
    m_urlField->setBackgroundColor(field);
    m_urlField->setFieldColor(field);
    for (const auto& label : { m_nameLbl, m_organisationValue, m_statusValue, m_installedValue, m_numberValue, m_lastRegenValue, m_depictionLbl })
        label->setTextColor(palette->primaryTextColor());
    for (const auto& label : m_rowTitles)
        label->setTextColor(palette->secondaryTextColor());
    m_topStatusLbl->setTextColor(palette->secondaryTextColor());
    // For a source with errors the description holds the red error text from updateSource, and a
    // change of palette must not turn it back to the ordinary colour.
    if (!(m_source && m_source->hasErrors.value_or(false)))
        m_descriptionLbl->setTextColor(palette->secondaryTextColor());
    for (const auto& button : { m_donateBtn, m_twitterButton, m_emailButton, m_logInOutButton, m_purchasedButton }) {
        if (isDarkMode()) {
            button->setTitleColor(palette->primaryTextColor());
            button->setBackgroundColor(palette->highlightColor());
        } else {
            button->setTitleColor(palette->getButtonTextColor());
            button->setBackgroundColor(palette->getButtonBackgoundColor());
        }
        button->setCornerRadius(10);
    }
}

// Decides what becomes of the typed address. Blank text, a bare scheme and the address already
// shown change nothing; a refused address leaves m_sourceLocation as it was and shows the reason;
// an address already stored switches the screen to that source; anything else is added.
void SourceViewController::editingDidEnd()
{
    std::string text = trimmedText(m_urlField->text());
    m_urlField->setText(text);
    if (text.empty() || text == "http://" || text == "https://")
        return;
    // The source shown, as the field shows it (without a password it was stored with).
    if (!m_sourceLocation.empty() && text == ZPRSources::displayedLocation(m_sourceLocation))
        return;
    if (text.back() != '/')
        text += '/';
    text = canonicalSourceLocation(std::move(text));
    // An address no source can have is said so, instead of leaving the form as it was.
    // So is an address with a user name or password, or one read otherwise than it looks.
    const auto refusal = ZPRSources::refusalForNewLocation(text);
    if (!stringIsValidURL(text) || refusal) {
        // A specific reason from ZPRSources wins over the general message. The typed text stays in
        // the field so that it can be corrected.
        m_descriptionLbl->setText(ZPLocalizedString(refusal.value_or(kInvalidAddressMessage)));
        m_descriptionLbl->setTextColor(kSystemRed);
        return;
    }
    // Takes away the red an earlier refused attempt may have left on the description.
    if (auto palette = this->palette())
        m_descriptionLbl->setTextColor(palette->secondaryTextColor());
    m_urlField->setText(text);
    // The same repository under the other scheme is the source already there: shown, not
    // silently refused.
    if (auto stored = ZPRSources::storedLocation(text)) {
        // Takes over the stored spelling, not the typed one: record lookups, the token's key and
        // the refresh all go by this string.
        m_sourceLocation = *stored;
        m_urlField->setText(ZPRSources::displayedLocation(*stored));
        setSourceDictionaryFromSourceObject();
        updateButtons();
        updateSource();
        return;
    }
    m_sourceLocation = text;
    // seeOriginalDepictions writes to the record of an existing source, so for a new one the
    // switch is read here and its state goes along with the address.
    const bool depictions = m_depictionSwitch->isOn();
    if (sourceAdder())
        sourceAdder()(text, false, depictions);
    else
        ZPRSources::sharedSources().addSourceWithLocation(text, false, depictions);
    // The record may not exist yet right after adding. m_source is then null, the form stays as it
    // is, and sourceRefreshed fills it in when an update is announced.
    setSourceDictionaryFromSourceObject();
    // An address that is already a source shows that source at once.
    if (m_source) {
        updateButtons();
        updateSource();
    }
}

void SourceViewController::setSourceDictionaryFromSourceObject()
{
    // Cleared first, so an unusable address leaves null behind rather than the record of the
    // source shown before.
    m_source.reset();
    if (!isSourceStringValid())
        return;
    m_source = ZPRSource::objectForPrimaryKey(Value(m_sourceLocation));
}

// Used in titles and error texts, which need some name: a source without one is called by its
// address in the form meant for display.
std::string SourceViewController::sourceName() const
{
    if (m_source && isNonEmpty(m_source->name))
        return *m_source->name;
    return ZPRSources::displayedLocation(m_sourceLocation);
}

// Draws one of three states: no record (the form for a new source), a record with errors, or a
// healthy record. It reads m_source but does not look it up again, so the caller has to do that
// first if the record may have changed.
void SourceViewController::updateSource()
{
    if (isSourceStringValid()) {
        const bool trusted = m_source && m_source->isTrusted.value_or(false);
        (void)trusted;
        RowIcons::showSourceIcon(m_iconView, m_sourceLocation, { 72, 72 });
    } else {
        RowIcons::showSourceIcon(m_iconView, std::string(), { 72, 72 });
    }
    const auto palette = this->palette();
    if (m_source) {
        // The category "Default" is shown as the localized "Default Repository" and any other as
        // it is stored. The label above the name repeats it in capitals, "DEFAULT REPOSITORY" if
        // the text is not translated.
        const std::string category = m_source->category.value_or("");
        const std::string status = category == "Default" ? ZPLocalizedString("Default Repository") : category;
        // QString converts whole Unicode characters, so accented letters in a translated status
        // are capitalised too; a byte by byte conversion of UTF-8 would miss them.
        QString upper = QString::fromStdString(status).toUpper();
        m_topStatusLbl->setText(upper.toStdString());
        m_statusValue->setText(status);
    } else {
        m_topStatusLbl->setText("");
        m_statusValue->setText("");
    }
    if (!m_source) {
        m_nameLbl->setText(ZPLocalizedString("New Source"));
        if (palette)
            m_nameLbl->setTextColor(palette->primaryTextColor());
    } else if (m_source->hasErrors.value_or(false)) {
        m_nameLbl->setText(ZPLocalizedString("Invalid Source"));
        m_nameLbl->setTextColor(kSystemRed);
    } else {
        m_nameLbl->setText(m_source->name.value_or(""));
        if (palette)
            m_nameLbl->setTextColor(palette->primaryTextColor());
    }
    // An update can arrive while the user is typing, and must not wipe out what is in the field.
    // An empty field is filled even then.
    if (!m_urlField->isFirstResponder() || m_urlField->text().empty())
        m_urlField->setText(m_sourceLocation.empty() ? "https://" : ZPRSources::displayedLocation(m_sourceLocation));
    if (m_source && m_source->hasErrors.value_or(false))
        m_descriptionLbl->setText(ZPLocalizedString("There were errors while trying to refresh this source. Please double-check the URL and try refreshing again."));
    else if (m_source && m_source->Description)
        m_descriptionLbl->setText(*m_source->Description);
    else
        m_descriptionLbl->setText(ZPLocalizedString("Please input the valid source URL above to add the source."));
    m_depictionSwitch->setOn(m_source && m_source->seeOriginalDepictions.value_or(false));
    if (m_source) {
        // The maintainer comes first, and the contact stands in only when the record has no
        // maintainer at all.
        m_organisationValue->setText(m_source->maintainer ? *m_source->maintainer : m_source->contact.value_or(""));
        m_installedValue->setText(std::to_string(ZPRPackages::sharedPackages().countOfInstalledPackagesForSource(m_sourceLocation)));
        if (m_source->totalPackages)
            m_numberValue->setText(*m_source->totalPackages);
        if (m_source->regenDate)
            m_lastRegenValue->setText(ZPStringExtensions::timeSince(*m_source->regenDate).value_or(ZPLocalizedString("never")));
    } else {
        m_organisationValue->setText("");
        m_installedValue->setText("");
        m_numberValue->setText("");
        m_lastRegenValue->setText("");
    }
    // The colour is set again after the text because editingDidEnd may have left the label red for
    // a refused address; only a source with errors keeps the red.
    if (palette)
        m_descriptionLbl->setTextColor(m_source && m_source->hasErrors.value_or(false) ? kSystemRed : palette->secondaryTextColor());
}

// Being logged in means that the keychain has an entry under the location followed by "_token";
// whether the store still accepts that token is not checked. The key depends on the exact spelling
// of the location.
bool SourceViewController::isLoggedIn() const
{
    return !m_sourceLocation.empty() && ZPKeychainBindings::sharedKeychainBindings().stringForKey(m_sourceLocation + "_token").has_value();
}

// The store row and the fetch of purchases depend on this, and it is false until m_source has been
// looked up.
bool SourceViewController::hasPaymentProvider() const
{
    return m_source && isNonEmpty(m_source->endpoint);
}

// Brings the store row in line with the record and the keychain, so it has to run after either
// changes. Purchased stays visible but dimmed and disabled while logged out.
void SourceViewController::updateButtons()
{
    const bool provider = hasPaymentProvider();
    m_repoStoreContainer->setHidden(!provider);
    // The height follows the hidden state: 25 when shown, 0 when not. The layout handler skips
    // hidden rows, so the content grows by 33, the row and its gap of 8, when a provider appears.
    m_repoStoreContainerHeight = provider ? 25 : 0;
    auto frame = m_repoStoreContainer->frame();
    frame.height = m_repoStoreContainerHeight;
    m_repoStoreContainer->setFrame(frame);
    const bool loggedIn = isLoggedIn();
    m_logInOutButton->setTitle(ZPLocalizedString(loggedIn ? "Logout" : "Login"));
    m_purchasedButton->setEnabled(loggedIn);
    m_purchasedButton->setAlpha(loggedIn ? 1.0 : 0.5);
    // A new frame height or hidden state does not move the rows below by itself; the stack has to
    // be laid out again.
    m_stack->setNeedsLayout();
}

void SourceViewController::seeOriginalDepictions()
{
    // Without a usable address there is no record to write to. The switch just keeps its position,
    // which editingDidEnd reads when the source is added.
    if (!isSourceStringValid())
        return;
    auto store = ObjectStore::defaultStore();
    if (!store)
        return;
    const bool on = m_depictionSwitch->isOn();
    const std::string location = m_sourceLocation;
    ZPRSourceRecords::setSeeOriginalDepictions(location, on);
}

void SourceViewController::refreshSource()
{
    if (isSourceStringValid())
        ZPRSources::sharedSources().refreshSource(m_sourceLocation);
}

void SourceViewController::shareSource()
{
    if (!isSourceStringValid())
        return;
    // The navigator may be null, in which case sharing does nothing.
    if (auto navigator = ZPNavigator::shared())
        navigator->shareSource(m_sourceLocation);
}

void SourceViewController::logInOut()
{
    if (m_sourceLocation.empty())
        return;
    std::weak_ptr<SourceViewController> weak = std::static_pointer_cast<SourceViewController>(shared_from_this());
    // The result is ignored: updateButtons reads the keychain again, so a login that failed or was
    // given up leaves the Login title in place. The screen is held weakly, as it may be closed
    // before the store answers.
    auto completion = [weak](bool) {
        Dispatch::main().async(weakCall(weak, &SourceViewController::updateButtons));
    };
    if (isLoggedIn())
        ZPRepoStoreAPI::logoutOfSource(m_sourceLocation, completion);
    else
        ZPRepoStoreAPI::loginToSource(m_sourceLocation, completion);
}

// The purchases are an ordinary package list, narrowed by the special category and by this
// source's location.
void SourceViewController::openPurchased()
{
    auto list = std::make_shared<PackagesTableViewController>();
    list->setTitle(ZPLocalizedString(kCategorySpecial_SileoPackages));
    list->setCategory(kCategorySpecial_SileoPackages);
    list->setSourceLocation(m_sourceLocation);
    m_lastOpened = list;
    if (auto navigation = navigationController())
        navigation->pushViewController(list, true);
}

// The title is a key that is localized here, while the message has to arrive already localized and
// with its names filled in.
void SourceViewController::showErrorCard(const std::string& title, const std::string& message)
{
    auto card = ErrorViewController::make();
    card->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    // Filled before it is presented: the card lays its texts out as it appears.
    card->showWithTitle(ZPLocalizedString(title), message, 1, ZPLocalizedString("OK"), "", std::function<void()>());
    m_lastOpened = card;
    presentViewController(card, true);
}

// Expects a title that is already localized and an address that the caller has checked for being
// present. Without a navigator nothing opens.
void SourceViewController::openBrowser(const std::string& title, const std::string& url)
{
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    auto browser = navigator->webPageScreen(title, url, false);
    m_lastOpened = browser;
    if (auto navigation = navigationController())
        navigation->pushViewController(browser, true);
}

// A source named Foo opens its page under the title "Donate to Foo". A missing or empty link leads
// to the error card, so the button responds either way.
void SourceViewController::donate()
{
    if (m_source && isNonEmpty(m_source->donateLink)) {
        openBrowser(stringWithFormatArguments(ZPLocalizedString("Donate to %@"), { sourceName() }), *m_source->donateLink);
        return;
    }
    showErrorCard("No Donation Link", stringWithFormatArguments(ZPLocalizedString("%@ maintainer hasn't provided a donation link"), { sourceName() }));
}

void SourceViewController::goToTwitter()
{
    // The desktop has no Twitter application to hand the page to: the in-app browser shows it.
    if (m_source && isNonEmpty(m_source->twitterLink)) {
        openBrowser(stringWithFormatArguments(ZPLocalizedString("%@'s Twitter"), { sourceName() }), *m_source->twitterLink);
        return;
    }
    showErrorCard("No Twitter Link", stringWithFormatArguments(ZPLocalizedString("%@ maintainer hasn't provided a Twitter link"), { sourceName() }));
}

void SourceViewController::contactEmail()
{
    // Like the other two links, a missing address says so instead of doing nothing.
    const auto url = m_source && m_source->contact ? mailURLForContact(*m_source->contact) : std::nullopt;
    // The card below also appears when the contact could not be made into a mail address or when
    // openMailURL reports failure, not only when the contact is missing.
    if (url && ui::openMailURL(*url))
        return;
    showErrorCard("No Contact Address", stringWithFormatArguments(ZPLocalizedString("%@ maintainer hasn't provided a contact address"), { sourceName() }));
}

void SourceViewController::dismissVC()
{
    dismissViewControllerAnimated(true);
}

void SourceViewController::sourceRefreshed()
{
    // A form whose address was just added has no stored source yet when its refresh is queued:
    // the refresh's end is when it has one to show.
    if (!m_source && !isSourceStringValid())
        return;
    // The lookup comes first because the update may have created or changed the record that the
    // two calls after it draw from.
    setSourceDictionaryFromSourceObject();
    updateButtons();
    updateSource();
}

} // namespace tessaline
