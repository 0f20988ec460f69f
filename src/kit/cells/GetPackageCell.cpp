/*
 * Builds and drives a package row whose button title is worked out from the package's record. The
 * screen fills the row with updateWithPackage, which also points the notification observer at that
 * package, and then asks for the icon and the title. Later a queue-state notification or a tap
 * leads back to the store for a fresh record and a new title. Both of those paths hold the row
 * weakly and compare identifiers first, since a row can be reused in the meantime. A shared_ptr
 * must own the row before its button is wired or an identifier is set.
 */
#include "kit/cells/GetPackageCell.h"
#include "kit/cells/PackageRowParts.h"

#include "framework/callbacks/WeakCall.h"
#include "kit/extensions/ZPGetButton.h"
#include "kit/ZPNavigator.h" // the queue-state notification name
#include "kit/theme/ZPPaletteManager.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/image/Image.h"
#include "kit/cells/RowIcons.h"

#include <algorithm>

namespace tessaline {

namespace {
constexpr double kSideMargin = 16;
constexpr double kTextGap = 12;
} // namespace

std::shared_ptr<GetPackageCell> GetPackageCell::make(std::string reuseIdentifier)
{
    // Wiring waits until make_shared has returned, because shared_from_this needs an owning
    // shared_ptr and inside the constructor there is none yet.
    auto cell = std::make_shared<GetPackageCell>(std::move(reuseIdentifier));
    cell->wireButton();
    return cell;
}

GetPackageCell::GetPackageCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
    const PackageRowParts row = makePackageRowParts();
    m_iconFrame = row.iconFrame;
    m_iconView = row.iconView;
    m_nameLbl = row.nameLbl;
    m_nameLbl->setAdjustsFontSizeToFitWidth(false);
    m_maintainerLbl = std::make_shared<ui::Label>();
    m_maintainerLbl->setFont(ui::Font::systemFontOfSize(13));
    m_getBtn = std::make_shared<ui::Button>();
    m_getBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(kButtonTitleFontSize));
    m_getBtn->setTitle(ZPLocalizedString("GET"));
    m_separator = std::make_shared<ui::View>();
    m_separator->setBackgroundColor(ui::Color::white(0.5, 0.3));
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_iconFrame, m_nameLbl, m_maintainerLbl, m_getBtn, m_separator })
        addSubview(view);
    selectedBackgroundColor = ui::Color::white(0.5, 0.15);
}

GetPackageCell::~GetPackageCell() = default;

void GetPackageCell::wireButton()
{
    // The row owns the button and the button keeps these callbacks, so a strong pointer here would
    // form a cycle that keeps the row alive for good.
    std::weak_ptr<GetPackageCell> weak = std::static_pointer_cast<GetPackageCell>(shared_from_this());
    m_getBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &GetPackageCell::getPackage));
    GetButton::addTarget(*m_getBtn, weakCall(weak, &GetPackageCell::showOptionsAlert));
}

void GetPackageCell::layoutSubviews()
{
    const double width = bounds().width;
    const double height = bounds().height;
    // One physical pixel in points, such as 0.5 at scale 2. The floor of 1 guards against dividing
    // by a zero scale.
    const double hairline = 1.0 / std::max(1.0, ui::screenScale());
    PackageRowParts { m_iconFrame, m_iconView, m_nameLbl }.layoutIcon(kSideMargin, (height - kIconSize) / 2, kIconSize, 0.25, hairline);

    // The button is placed first because the text ends where it begins. In a row 320 wide with a
    // button of 82, the button starts at 222 and the text runs from 78 to 210, 132 points.
    const double buttonX = std::max(0.0, width - kSideMargin - m_getBtnWidth);
    m_getBtn->setFrame({ buttonX, (height - kButtonHeight) / 2, m_getBtnWidth, kButtonHeight });
    m_getBtn->setCornerRadius(kButtonHeight / 2);

    const double left = kSideMargin + kIconSize + kTextGap;
    const double textWidth = std::max(0.0, buttonX - kTextGap - left);
    // The two lines meet around the middle: in a row of 70 the name takes 15 to 35 and the
    // maintainer 36 to 53.
    m_nameLbl->setFrame({ left, height / 2 - 20, textWidth, 20 });
    m_maintainerLbl->setFrame({ left, height / 2 + 1, textWidth, 17 });
    m_separator->setFrame({ left, height - 0.5, std::max(0.0, width - left), 0.5 });
}

std::string GetPackageCell::subtitleForPackage(const ZPRPackage& package)
{
    // Reads the source record only when called, so a package whose own maintainer is shown costs
    // no lookup.
    auto sourceOf = [&package]() -> std::optional<ZPRSource> {
        return package.sourceLocation ? ZPRSource::objectForPrimaryKey(Value(*package.sourceLocation)) : std::nullopt;
    };
    if (TessalinePersistentPreferences::sharedInstance().boolForKey("ReplacePackageMaintainerWithSourceName")) {
        if (!package.sourceLocation)
            return ZPLocalizedString("Unknown");
        const auto source = sourceOf();
        // A source that is not in the store, or has no name, gives an empty line. "Unknown" is
        // kept for a package with no source location.
        return source ? source->name.value_or("") : std::string();
    }
    // A maintainer that is there but empty goes to the source, not to the package's contact.
    const std::optional<std::string> chosen = package.maintainer ? package.maintainer : package.contact;
    if (chosen && !chosen->empty())
        return *chosen;
    if (!package.sourceLocation)
        return ZPLocalizedString("Unknown");
    const auto source = sourceOf();
    return source ? source->contact.value_or("") : std::string();
}

void GetPackageCell::updateWithPackage(const ZPRPackage& package)
{
    // updatePackageIcon and refreshTitleFromStore work from the stored identifier, so it has to be
    // in place before the caller asks for the icon.
    setPackageIdentifier(package.identifier);
    m_nameLbl->setText(package.name && !package.name->empty() ? *package.name : package.identifier);
    m_maintainerLbl->setText(subtitleForPackage(package));
    m_iconFrame->setBackgroundColor(ZPPaletteManager::isDarkMode() ? ui::Color::darkGrayColor() : ui::Color::lightGrayColor());
    setNeedsLayout();
}

std::string GetPackageCell::buttonTitleForPackage(const std::optional<ZPRPackage>& package, bool showsPaidLabel)
{
    if (!package)
        return ZPLocalizedString("GET");
    // Unset flags count as false. The order decides: an installed package with an update reads
    // "UPDATE", the same package on hold falls through to "UNINSTALL", and being queued wins over
    // both.
    if (package->isInTheQueue.value_or(false))
        return ZPLocalizedString("QUEUED");
    if (package->isUpdated.value_or(false) && !package->isHeld.value_or(false))
        return ZPLocalizedString("UPDATE");
    if (package->isInstalled.value_or(false))
        return ZPLocalizedString("UNINSTALL");
    if (showsPaidLabel && package->price) {
        const std::string& price = *package->price;
        // The price is text and is compared exactly: "0", an empty string, "free" and "Free" give
        // way to "GET", while "$1.99" is shown as it stands.
        if (price != "0" && !price.empty() && price != "free" && price != "Free")
            return price;
    }
    return ZPLocalizedString("GET");
}

void GetPackageCell::updateButtonTitleWithPackage(const std::optional<ZPRPackage>& package, bool showsPaidLabel)
{
    // The closure takes the finished string, so the caller's record need not outlive this call.
    std::string title = buttonTitleForPackage(package, showsPaidLabel);
    std::weak_ptr<GetPackageCell> weak = std::static_pointer_cast<GetPackageCell>(shared_from_this());
    performOnMainThread([weak, title = std::move(title)] {
        auto cell = weak.lock();
        if (!cell)
            return;
        // A throwaway label in the button's own font measures the title without touching the
        // button. A title 50 points wide makes a button of 82.
        ui::Label measure;
        measure.setFont(ui::Font::boldSystemFontOfSize(kButtonTitleFontSize));
        measure.setText(title);
        const double width = measure.sizeThatFits({ 0, 0 }).width + kButtonPadding;
        ui::animate(0.3, [cell, width, &title] {
            // layoutIfNeeded runs the layout inside the animation block, so the new frames are
            // animated. Left to a later pass, the button would jump to its new width.
            cell->m_getBtnWidth = width;
            cell->m_getBtn->setTitle(title);
            cell->setNeedsLayout();
            cell->layoutIfNeeded();
        });
    });
}

void GetPackageCell::updatePackageIcon()
{
    RowIcons::showPackageIcon(m_iconView, m_packageIdentifier, { kIconSize, kIconSize });
}

void GetPackageCell::setPackageIdentifier(const std::string& identifier)
{
    m_packageIdentifier = identifier;
    // The old package's notifications stop here: a reused row answers only to what it shows.
    m_queueStateObserver = ObserverToken();
    // With no identifier the row observes nothing.
    if (identifier.empty())
        return;
    std::weak_ptr<GetPackageCell> weak = std::static_pointer_cast<GetPackageCell>(shared_from_this());
    m_queueStateObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPUpdateQueueStateNotificationName(identifier),
        [weak, identifier](const Notification&) {
            // The refresh runs in a later turn of the main queue and not inside the poster's call,
            // so the row may show another package by then.
            Dispatch::main().async([weak, identifier] {
                auto cell = weak.lock();
                // A notification already on its way when the row was reused is dropped.
                if (cell && cell->m_packageIdentifier == identifier)
                    cell->refreshTitleFromStore();
            });
        }));
}

void GetPackageCell::refreshTitleFromStore()
{
    // A package that is gone from the store gives no record, and the title falls back to "GET".
    updateButtonTitleWithPackage(ZPRPackage::objectForPrimaryKey(Value(m_packageIdentifier)), false);
}

void GetPackageCell::getPackage()
{
    GetButton::animateButton(*m_getBtn);
    // Copied before onGet runs, because the screen's handler may refill this row and change the
    // member. The check below needs the package that was tapped.
    const std::string identifier = m_packageIdentifier;
    if (onGet)
        onGet(identifier, m_getBtn);
    std::weak_ptr<GetPackageCell> weak = std::static_pointer_cast<GetPackageCell>(shared_from_this());
    // Put off to a later turn, so the title is read after onGet has returned and reflects what it
    // changed in the store.
    Dispatch::main().async([weak, identifier] {
        auto cell = weak.lock();
        if (cell && cell->m_packageIdentifier == identifier)
            cell->refreshTitleFromStore();
    });
}

void GetPackageCell::showOptionsAlert(const ui::GestureRecognizer& recognizer)
{
    // A long press reports several states. Acting on its beginning alone asks for the options once
    // per press.
    if (recognizer.state() != ui::GestureState::Began)
        return;
    if (!onOptions)
        return;
    // The closure carries its own copies, so it asks for the pressed package even if the row is
    // reused or gone by then.
    Dispatch::main().async([options = onOptions, identifier = m_packageIdentifier] { options(identifier); });
}

} // namespace tessaline
