/*
 * Shows four appearance choices with a live preview and stores the one picked. A tap goes through
 * choose, which writes the index to a process-wide value; darkmodeHandler then reads it back and
 * repaints the check marks, banner, background and text. Nothing reaches the preferences until
 * Continue, which writes three flags, saves them, refreshes the palette and presents the sign-in
 * screen. One index from 0 to 3 selects the entry in kChoices, kStyleNames, the buttons and the
 * checkboxes, so their orders must agree.
 */
#include "app/theme/DarkmodeViewController.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"

#include "kit/theme/StyleNames.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"

#include <algorithm>
#include <atomic>

namespace tessaline {

using namespace ui;

namespace {

// Shared by all instances and kept in memory only: a second screen opens on the last choice, while
// a new process starts at 0, the light one.
std::atomic<std::int32_t> g_darkmodeType { 0 };

// The three flags are what Continue stores. At most one is true in a row, and the light row has
// none.
struct Choice {
    const char* banner;
    Color background;
    bool darkMode;
    bool appleDarkMode;
    bool trueDarkMode;
};

// Each choice (named by kStyleNames at the same index) previews on an opaque background of its own: a see-through pure black would show
// whatever the desktop draws behind the window, not the style being chosen.
const Choice kChoices[4] = {
    { "lightBanner", Color::rgb(1.0, 1.0, 1.0, 1.0), false, false, false },
    { "darkBanner", Color::rgb(0.12, 0.12, 0.12, 1.0), false, true, false },
    { "pureBlackbanner", Color::rgb(0.0, 0.0, 0.0, 1.0), false, false, true },
    { "blueDarkBanner", Color::rgb(0.09, 0.15, 0.20, 1.0), true, false, false },
};

// The ratio of the 320 by 120 size the banners are made at, so a frame built from it is filled
// without empty edges.
constexpr double kBannerAspect = 320.0 / 120.0;

} // namespace

std::int32_t DarkmodeViewController::darkmodeType() { return g_darkmodeType.load(); }

// An index out of range is pulled to the nearest choice: -1 gives the white of 0, and 7 gives the
// blue black of 3.
Color DarkmodeViewController::previewColor(std::int32_t choice) { return kChoices[std::clamp(choice, 0, 3)].background; }

Image DarkmodeViewController::bannerForChoice(std::int32_t choice)
{
    // Made once, so a shown banner can be told apart by identity.
    static const std::array<Image, 4> banners = [] {
        std::array<Image, 4> images;
        for (std::size_t index = 0; index < images.size(); ++index)
            images[index] = Image::imageWithSVG(std::string(":/icons/") + kChoices[index].banner + ".svg", { 320, 120 });
        return images;
    }();
    return banners[static_cast<std::size_t>(std::clamp(choice, 0, 3))];
}

DarkmodeViewController::DarkmodeViewController()
{
    setModalPresentationStyle(ModalPresentationStyle::FormSheet);
}

void DarkmodeViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setText(ZPLocalizedString("Choose your appearance"));
    m_titleLabel->setFont(Font::boldSystemFontOfSize(26));
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    root->addSubview(m_titleLabel);
    m_bannerImage = std::make_shared<ImageView>(bannerForChoice(darkmodeType()));
    m_bannerImage->setContentMode(ContentMode::ScaleAspectFit);
    m_bannerImage->setCornerRadius(12);
    root->addSubview(m_bannerImage);
    // The buttons belong to this controller's view, so a strong pointer in their actions would
    // form a cycle and keep the screen alive for good.
    std::weak_ptr<ViewController> weak = weak_from_this();
    for (std::int32_t index = 0; index < 4; ++index) {
        auto button = std::make_shared<Button>();
        button->setTitle(ZPLocalizedString(std::string(kStyleNames[static_cast<std::size_t>(index)].title)));
        button->setCornerRadius(12);
        button->setBackgroundColor(Color::rgb(0.5, 0.5, 0.55, 0.18));
        button->addTarget(ControlEvent::TouchUpInside, [weak, index] {
            if (auto self = std::static_pointer_cast<DarkmodeViewController>(weak.lock()))
                self->choose(index);
        });
        auto checkbox = std::make_shared<ImageView>(uncheckedBoxImage());
        // Touches on the box must count as touches on the button beneath it, so the picture takes
        // none itself.
        checkbox->setUserInteractionEnabled(false);
        button->addSubview(checkbox);
        root->addSubview(button);
        m_choices[static_cast<std::size_t>(index)] = button;
        m_checkboxes[static_cast<std::size_t>(index)] = checkbox;
    }
    m_continueButton = std::make_shared<Button>();
    m_continueButton->setTitle(ZPLocalizedString("Continue"));
    m_continueButton->setCornerRadius(12);
    m_continueButton->setBackgroundColor(Color::rgb(0.0, 0.40, 0.80));
    m_continueButton->setTitleColor(Color::whiteColor());
    m_continueButton->addTarget(ControlEvent::TouchUpInside, [weak] {
        if (auto self = std::static_pointer_cast<DarkmodeViewController>(weak.lock()))
            self->darkmodeContinueButton();
    });
    root->addSubview(m_continueButton);
    root->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
}

void DarkmodeViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    darkmodeHandler();
    layout();
}

void DarkmodeViewController::layout()
{
    // Without loaded views there is nothing to place.
    if (!m_titleLabel)
        return;
    const Rect bounds = view()->bounds();
    const double width = std::max(0.0, std::min(380.0, bounds.width - 40));
    const double x = (bounds.width - width) / 2;
    // A short window gives up room above the title, then the banner, before any choice or the
    // Continue button would leave it.
    const Size title = m_titleLabel->sizeThatFits({ width, 1e6 });
    const double top = bounds.height < 640 ? 20 : 48;
    // The height of everything but the banner: margins, title, four 60-point rows, and the
    // 50-point Continue button with 12 above and 20 below. With a 32-point title in a 500-point
    // window this is 418, which leaves 82 for the banner; Continue then ends at 480.
    const double rest = top + title.height + 24 + 20 + 4 * 60 + 12 + 50 + 20;
    double bannerHeight = std::min({ 120.0, width / kBannerAspect, std::max(0.0, bounds.height - rest) });
    // A banner under 40 points is dropped altogether. In a 450-point window with the same title
    // only 32 remain, so it is hidden and the choices move up, without its 20-point gap.
    if (bannerHeight < 40)
        bannerHeight = 0;
    double y = top;
    m_titleLabel->setFrame({ x, y, width, title.height });
    y += title.height + 24;
    m_bannerImage->setHidden(bannerHeight <= 0);
    m_bannerImage->setFrame({ (bounds.width - bannerHeight * kBannerAspect) / 2, y, bannerHeight * kBannerAspect, bannerHeight });
    y += bannerHeight > 0 ? bannerHeight + 20 : 0;
    for (const auto& button : m_choices) {
        button->setFrame({ x, y, width, 52 });
        y += 60;
    }
    // These frames are relative to the button: (52 - 24) / 2 = 14 centres the box vertically.
    for (const auto& checkbox : m_checkboxes)
        checkbox->setFrame({ 16, 14, 24, 24 });
    // In a tall window the button sits 90 points above the bottom edge; in a short one it follows
    // the last choice instead, so the two never overlap.
    m_continueButton->setFrame({ x, std::max(y + 12, bounds.height - 90), width, 50 });
}

void DarkmodeViewController::choose(std::int32_t choice)
{
    // Stored first, because the repaint reads the choice back from the shared value.
    g_darkmodeType.store(choice);
    darkmodeHandler();
}

void DarkmodeViewController::lightMode() { choose(0); }
void DarkmodeViewController::darkMode() { choose(1); }
void DarkmodeViewController::pureBlackMode() { choose(2); }
void DarkmodeViewController::blueBlackMode() { choose(3); }

void DarkmodeViewController::darkmodeHandler()
{
    // The Continue button is the last view loadView makes, so once it exists the others do too. A
    // choice made earlier is only stored, and viewDidLoad shows it.
    if (!m_continueButton)
        return;
    const std::int32_t current = darkmodeType();
    for (std::int32_t index = 0; index < 4; ++index)
        m_checkboxes[static_cast<std::size_t>(index)]->setImage(
            index == current ? checkedBoxImage() : uncheckedBoxImage());
    m_bannerImage->setImage(bannerForChoice(current));
    view()->setBackgroundColor(previewColor(current));
    const bool dark = current != 0;
    m_titleLabel->setTextColor(dark ? Color::whiteColor() : Color::blackColor());
    // The choices' blue reads on the preview behind them: deeper on white, lighter on the dark ones.
    for (const auto& button : m_choices)
        button->setTitleColor(dark ? Color::rgb(0.35, 0.65, 1.0) : Color::rgb(0.0, 0.36, 0.75));
    if (auto navigation = navigationController())
        if (dark)
            navigation->navigationBar()->setBarStyle(BarStyle::Black);
}

void DarkmodeViewController::darkmodeContinueButton()
{
    const Choice& choice = kChoices[std::clamp(darkmodeType(), 0, 3)];
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    // All three flags are written each time, so one left from an earlier choice is cleared. Pure
    // black, for instance, stores false, false, true.
    preferences.setObject("DarkMode", choice.darkMode);
    preferences.setObject("AppleDarkMode", choice.appleDarkMode);
    preferences.setObject("TrueDarkMode", choice.trueDarkMode);
    preferences.saveToFile();
    // Must follow the writes above, since the palette is taken from the settings.
    ZPPaletteManager::updatePaletteFromSettings();
    nextViewController();
}

void DarkmodeViewController::nextViewController()
{
    std::weak_ptr<ViewController> weak = weak_from_this();
    performOnMainThread([weak] {
        // The strong pointer keeps the screen alive while it presents. If the screen has gone by
        // then, or there is no navigator, nothing happens.
        auto self = weak.lock();
        auto navigator = ZPNavigator::shared();
        if (self && navigator)
            self->presentViewController(navigator->signInScreen(false, nullptr), true);
    });
}

} // namespace tessaline
