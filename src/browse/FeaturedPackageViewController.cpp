/*
 * Puts one featured entry on the screen and carries out its get, share and close actions. The
 * views are built once, empty; each appearance then decides whether the page needs buttons of its
 * own and calls setContent, which fills in the texts, measures the get button and asks for a
 * layout, so layoutPage works from the flags and width just set. The two static functions turn a
 * bundle identifier into a button title or a shared sentence by asking the local store. Closing
 * and queueing both go through leave, which picks the way out that fits how the screen was shown.
 */
#include "browse/FeaturedPackageViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/ErrorViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "kit/extensions/RichText.h"
#include "markdown/MDMarkdown.h"
#include "kit/ZPPackageScreens.h"
#include "platform/LocalizedBundle.h"
#include "platform/net/PercentEncoding.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"

#include <algorithm>

namespace tessaline {

namespace {
constexpr double kMargin = 16;
// Half of this height is the get button's corner radius, 15 points, which gives it fully round
// ends.
constexpr double kButtonHeight = 30;
} // namespace

FeaturedPackageViewController::FeaturedPackageViewController() = default;
FeaturedPackageViewController::~FeaturedPackageViewController() = default;

std::string FeaturedPackageViewController::getButtonTitleForIdentifier(const std::string& identifier)
{
    // An empty identifier skips the store query, so both tests below fail and the answer is the
    // title for a package not installed.
    auto pack = identifier.empty() ? std::nullopt : ZPRPackage::objectForPrimaryKey(Value(identifier));
    // This test has to come before the installed one: a package with both flags set reads as an
    // update. If it is held as well, it falls through to the next test. A flag with no value
    // counts as false.
    if (pack && pack->isUpdated.value_or(false) && !pack->isHeld.value_or(false))
        return ZPLocalizedString("UPDATE");
    if (pack && pack->isInstalled.value_or(false))
        return ZPLocalizedString("UNINSTALL");
    return ZPLocalizedString("GET");
}

std::string FeaturedPackageViewController::shareTextForIdentifier(const std::string& identifier)
{
    auto pack = identifier.empty() ? std::nullopt : ZPRPackage::objectForPrimaryKey(Value(identifier));
    if (!pack)
        return {};
    const std::string name = pack->name.value_or(pack->identifier);
    const std::string location = pack->sourceLocation.value_or("");
    // A package without a location is not looked up. The sentence then names the source by its own
    // name when the store has one, and by its plain location otherwise.
    auto source = location.empty() ? std::nullopt : ZPRSource::objectForPrimaryKey(Value(location));
    const std::string sourceName = source && source->name ? *source->name : location;
    // The plus signs go into a copy because the sentence still shows the name with its spaces. "My
    // Tool & Co" becomes "My+Tool+&+Co" here and "My+Tool+%26+Co" in the link.
    std::string plusName = name;
    std::replace(plusName.begin(), plusName.end(), ' ', '+');
    // The "+" standing for a space is kept; everything else of each value is encoded.
    const std::string link = "tessaline://show/shared=Tessaline&name=" + percentEncoded(plusName, "-._~+")
        + "&bundleid=" + percentEncoded(pack->identifier) + "&repo=" + percentEncoded(location);
    return "Check out the featured package \"" + name + "\" by " + pack->maintainer.value_or("") + " from the source " + sourceName
        + " on Tessaline !\n(See the package : " + link + ")";
}

void FeaturedPackageViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_scrollView = std::make_shared<ui::ContentScrollView>();
    view()->addSubview(m_scrollView);
    m_scrollView->setFillsSuperview(true);
    auto content = m_scrollView->contentView();
    m_imageView = std::make_shared<ui::ImageView>();
    m_imageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_imageView->setCornerRadius(20);
    m_authorLbl = std::make_shared<ui::Label>();
    m_authorLbl->setFont(ui::Font::systemFontOfSize(15));
    m_nameLbl = std::make_shared<ui::Label>();
    m_nameLbl->setFont(ui::Font::boldSystemFontOfSize(28));
    m_getBtn = std::make_shared<ui::Button>();
    m_getBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(kButtonTitleFontSize));
    m_getBtn->setCornerRadius(kButtonHeight / 2);
    m_descriptionView = std::make_shared<ui::TextView>();
    m_descriptionView->setEditable(false);
    m_closeBtn = std::make_shared<ui::Button>();
    m_closeBtn->setTitle(ZPLocalizedString("Close"));
    m_shareBtn = std::make_shared<ui::Button>();
    m_shareBtn->setTitle(ZPLocalizedString("Share"));
    // Hidden until viewWillAppear knows whether a navigation bar does their work; layoutPage keeps
    // no row for them while they are hidden.
    for (const auto& button : { m_closeBtn, m_shareBtn }) {
        button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(17));
        button->setHidden(true);
    }
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_closeBtn, m_shareBtn, m_imageView, m_authorLbl, m_nameLbl, m_getBtn, m_descriptionView })
        content->addSubview(view);
    view()->layoutHandler = [this] { layoutPage(); };
}

// Places everything from the top down by hand. It relies on m_getBtnWidth, which setContent
// measures before it asks for a layout.
void FeaturedPackageViewController::layoutPage()
{
    const auto bounds = view()->bounds();
    // The picture is square. At a width of 375 its side is (375 - 32) / 1.5, about 229 points;
    // from 662 points of width it stays at 420. The outer maximum prevents a negative size when
    // the view has no width yet.
    const double side = std::max(0.0, std::min((bounds.width - 2 * kMargin) / 1.5, 420.0));
    double top = kMargin;
    // With its own buttons shown, the page starts at 16 + 30 + 8 = 54 instead of 16.
    if (!m_closeBtn->isHidden()) {
        m_closeBtn->setFrame({ kMargin, top, 80, kButtonHeight });
        m_shareBtn->setFrame({ std::max(kMargin, bounds.width - kMargin - 80), top, 80, kButtonHeight });
        top += kButtonHeight + 8;
    }
    m_imageView->setFrame({ (bounds.width - side) / 2, top, side, side });
    double y = top + side + kMargin;
    // Three margins: left of the texts, between texts and button, and right of the button. A width
    // of 375 with an 80-point button leaves 375 - 48 - 80 = 247 points for the texts.
    const double textWidth = std::max(0.0, bounds.width - 3 * kMargin - m_getBtnWidth);
    m_authorLbl->setFrame({ kMargin, y, textWidth, 20 });
    m_nameLbl->setFrame({ kMargin, y + 20, textWidth, 36 });
    m_getBtn->setFrame({ bounds.width - kMargin - m_getBtnWidth, y + 18, m_getBtnWidth, kButtonHeight });
    y += 64;
    // The description takes what is left of the view, which makes the content exactly as tall as
    // the view. When fewer than 120 points are left it keeps 120, and the page grows and scrolls
    // instead.
    const double descriptionHeight = std::max(120.0, bounds.height - y - kMargin);
    m_descriptionView->setFrame({ kMargin, y, std::max(0.0, bounds.width - 2 * kMargin), descriptionHeight });
    const double contentHeight = y + descriptionHeight + kMargin;
    // The content sits at minus the scroll offset, so a layout in the middle of a scroll does not
    // throw the page back to its top.
    m_scrollView->contentView()->setFrame({ -m_scrollView->contentOffset().x, -m_scrollView->contentOffset().y, bounds.width, contentHeight });
    m_scrollView->setContentSize({ bounds.width, contentHeight });
}

void FeaturedPackageViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    // The handlers hold the screen weakly: it owns the buttons, and a strong pointer stored in
    // them would keep it alive in a cycle.
    std::weak_ptr<FeaturedPackageViewController> weak = std::static_pointer_cast<FeaturedPackageViewController>(shared_from_this());
    m_getBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &FeaturedPackageViewController::getPackage));
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Share"), weakCall(weak, &FeaturedPackageViewController::share)));
    m_closeBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &FeaturedPackageViewController::close));
    m_shareBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &FeaturedPackageViewController::share));
    addBackSwipe(*view(), shared_from_this());
}

void FeaturedPackageViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    // Asked at each appearance, as the answer depends on the navigation stack and bar of that
    // moment, and before setContent, whose layout reads these hidden flags.
    const bool own = needsOwnButtons();
    m_closeBtn->setHidden(!own);
    m_shareBtn->setHidden(!own);
    setContent();
}

bool FeaturedPackageViewController::needsOwnButtons() const
{
    auto navigation = navigationController();
    if (!navigation || navigation->isNavigationBarHidden())
        return true;
    // A deeper screen in the stack has the bar's way back, and a first screen can have a close
    // item. Only a first screen without that item needs buttons of its own.
    return navigation->viewControllers().size() <= 1 && !navigation->showsCloseItem();
}

void FeaturedPackageViewController::setContent()
{
    // The labels and buttons exist only after loadView, so an earlier call would reach null
    // pointers. Nothing is lost, since viewWillAppear fills the page again.
    if (!isViewLoaded())
        return;
    m_authorLbl->setText(m_package.developer);
    m_nameLbl->setText(m_package.title);
    const std::string title = getButtonTitleForIdentifier(m_package.bundle_id);
    m_getBtn->setTitle(title);
    // A throwaway label in the button's own font measures the title, and the padding covers both
    // ends: a title 50 points wide gives a button of 84.
    ui::Label measure;
    measure.setFont(ui::Font::boldSystemFontOfSize(kButtonTitleFontSize));
    measure.setText(title);
    m_getBtnWidth = measure.sizeThatFits({ 0, 0 }).width + kButtonPadding;
    m_imageView->setImage(m_bannerImage);
    // Our own markup from the parsed Markdown: nothing of the service's text runs or loads. The
    // maker writes these texts with every extension (bare links, tables, fenced code, struck text).
    m_descriptionView->setAttributedTextFromHTML(richTextFromMarkdown(m_package.desc, MDAllExtensions).html());
    view()->setNeedsLayout();
}

void FeaturedPackageViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    m_nameLbl->setTextColor(palette->primaryTextColor());
    m_authorLbl->setTextColor(palette->secondaryTextColor());
    // The description keeps this one grey whatever the palette; the other texts follow the
    // palette.
    m_descriptionView->setTextColor(ui::Color::rgb(0x70 / 255.0, 0x70 / 255.0, 0x70 / 255.0));
    m_getBtn->setBackgroundColor(palette->getButtonBackgoundColor());
    m_getBtn->setTitleColor(palette->getButtonTextColor(), ui::ControlState::Normal);
    for (const auto& button : { m_closeBtn, m_shareBtn })
        button->setTitleColor(palette->tintColor());
}

// The order of the tests matters. A navigation that was itself presented is dismissed whole,
// taking this screen with it; a screen presented alone dismisses itself. Both hand `then` to the
// dismissal, so it must not count on running before this method returns.
void FeaturedPackageViewController::leave(std::function<void()> then)
{
    auto navigation = navigationController();
    if (navigation && navigation->presentingViewController()) {
        navigation->dismissViewControllerAnimated(true, std::move(then));
        return;
    }
    if (presentingViewController()) {
        dismissViewControllerAnimated(true, std::move(then));
        return;
    }
    // Pushed on a tab's stack there is nothing to dismiss: the screen goes back instead, and
    // what follows runs at once rather than waiting for a dismissal that never comes.
    if (navigation && navigation->viewControllers().size() > 1 && navigation->topViewController() == shared_from_this())
        navigation->popViewControllerAnimated(true);
    if (then)
        then();
}

void FeaturedPackageViewController::close()
{
    leave(nullptr);
}

void FeaturedPackageViewController::showError(const std::string& title, const std::string& message)
{
    m_errorCard = ErrorViewController::make();
    // The card has a single button and an empty callback, as there is nothing to do after the
    // message is read.
    m_errorCard->showWithTitle(title, message, 1, ZPLocalizedString("OK"), "", std::function<void()>());
    m_errorCard->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    presentViewController(m_errorCard, true);
}

void FeaturedPackageViewController::getPackage()
{
    auto pack = m_package.bundle_id.empty() ? std::nullopt : ZPRPackage::objectForPrimaryKey(Value(m_package.bundle_id));
    if (!pack) {
        showError(ZPLocalizedString("Package not Found"), ZPLocalizedString("Package not found in the database. Please refresh your sources and try again."));
        return;
    }
    // The identifier is copied so that the callback needs nothing from this screen, which may be
    // gone by the time it runs.
    const std::string identifier = pack->identifier;
    leave([identifier] {
        if (auto navigator = ZPNavigator::shared())
            navigator->queuePackage(identifier, std::nullopt);
    });
}

void FeaturedPackageViewController::share()
{
    const std::string text = shareTextForIdentifier(m_package.bundle_id);
    // An empty text is how shareTextForIdentifier reports that the store lacks the package, so the
    // message speaks of compatibility.
    if (text.empty()) {
        showError(ZPLocalizedString("Incompatible Package"), ZPLocalizedString("This package is not compatible with your device and so can't be shared."));
        return;
    }
    m_lastSharedText = text;
    // The sheet shares the sentence and its link; no screenshot is read to share it.
    ui::presentShareSheet(shared_from_this(), text, m_package.title);
}

} // namespace tessaline
