/*
 * Keeps a screen's own palette and its bars matched to the application's active style. Loading,
 * appearing, a style notification and the application becoming active all lead to one refresh
 * routine, which runs the first hook, rebuilds the palette with the screen's overrides, styles the
 * bars, runs the second hook and posts a refresh notification. The screen listens for style
 * changes only from appearing to disappearing, and catches up when it appears again. System
 * appearance changes go to the palette manager first, which decides the style for the whole
 * application.
 */
#include "kit/theme/ZPPalettedViewController.h"

#include "framework/callbacks/WeakCall.h"
#include "kit/theme/ZPPaletteManager.h"
#include "platform/Dispatch.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"

#include <limits>

namespace tessaline {

namespace {
bool preference(const char* key)
{
    return TessalinePersistentPreferences::sharedInstance().boolForKey(key);
}

// Fully transparent: an alpha below the smallest positive normal double.
constexpr double kAlphaThreshold = std::numeric_limits<double>::min();
} // namespace

ZPPalettedViewController::ZPPalettedViewController() = default;

ZPPalettedViewController::~ZPPalettedViewController()
{
    // A screen can be destroyed without having disappeared, so its registrations under this
    // address are dropped here too.
    NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
}

bool ZPPalettedViewController::isDarkMode() const
{
    return ZPPaletteManager::isDarkMode();
}

ui::StatusBarStyle ZPPalettedViewController::preferredStatusBarStyle() const
{
    return isDarkMode() ? ui::StatusBarStyle::LightContent : ui::StatusBarStyle::Default;
}

void ZPPalettedViewController::setOverrideColor(const std::optional<ui::Color>& color, const std::string& keyPath)
{
    // Only the stored map changes. The current palette was built from the earlier contents, so a
    // new colour shows after the next refresh. The key is not checked here; one that is not an
    // overridable slot has no effect on the palette.
    if (color)
        m_overrideColors[keyPath] = *color;
    else
        m_overrideColors.erase(keyPath);
}

std::optional<ui::Color> ZPPalettedViewController::overrideColorForKeyPath(const std::string& keyPath) const
{
    auto it = m_overrideColors.find(keyPath);
    if (it == m_overrideColors.end())
        return std::nullopt;
    return it->second;
}

void ZPPalettedViewController::resetOverridesColors()
{
    m_overrideColors.clear();
}

std::shared_ptr<ui::NavigationBar> ZPPalettedViewController::ownNavigationBar() const
{
    if (auto navigation = navigationController())
        return navigation->navigationBar();
    return nullptr;
}

void ZPPalettedViewController::loadView()
{
    ui::ViewController::loadView();
    auto bar = ownNavigationBar();
    if (!bar)
        return;
    // Screens of one navigation stack share the bar, so a strip added by an earlier screen is
    // found by its tag and reused instead of stacking a second one.
    m_fakeStatusBar = bar->viewWithTag(kFakeStatusBarTag);
    if (m_fakeStatusBar)
        return;
    // Starting at y = -44 with a height of 44 puts the bottom edge at 0, the top of the bar.
    m_fakeStatusBar = std::make_shared<ui::View>(ui::Rect { 0, -kFakeStatusBarHeight, view()->bounds().width, kFakeStatusBarHeight });
    m_fakeStatusBar->setTag(kFakeStatusBarTag);
    bar->addSubview(m_fakeStatusBar);
    // Pinned: its bottom on the bar's top, as wide as the bar.
    m_fakeStatusBar->setTracksSuperviewWidth(true);
}

void ZPPalettedViewController::viewDidLoad()
{
    m_observeTraitCollection = ZPPaletteManager::systemFollowsAppearance();
    // Runs before the base class's viewDidLoad, so the palette exists by then and both hooks have
    // already been called once.
    paletteDidChangeInternal();
    ui::ViewController::viewDidLoad();
}

void ZPPalettedViewController::viewWillAppear(bool animated)
{
    // Looked up again because the screen may have joined, left or changed its navigation stack
    // since loadView.
    if (auto bar = ownNavigationBar())
        m_fakeStatusBar = bar->viewWithTag(kFakeStatusBarTag);
    else
        m_fakeStatusBar.reset();
    auto& center = NotificationCenter::defaultCenter();
    const void* owner = this;
    // Removing first keeps one registration per notification when the screen appears twice without
    // disappearing in between.
    center.removeObserver(owner, ui::UIApplicationDidBecomeActiveNotification);
    center.removeObserver(owner, ZPPaletteDidChangeNotification);
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    center.addObserver(ui::UIApplicationDidBecomeActiveNotification, owner, weakCall(this, &ZPPalettedViewController::applicationDidBecomeActive));
    center.addObserver(ZPPaletteDidChangeNotification, owner, weakCall(this, &ZPPalettedViewController::paletteDidChangeInternal));
    // The system appearance is settled first, since it may change the active style that the
    // refresh on the next line reads.
    checkForTraitChanged();
    paletteDidChangeInternal();
    ui::ViewController::viewWillAppear(animated);
    setNeedsStatusBarAppearanceUpdate();
    // Once the screen is laid out in its tab, its lists leave room for the floating indicator.
    Dispatch::main().async([weak] {
        // The block holds no strong reference, so a screen released before it runs is not kept
        // alive and nothing is posted for it.
        auto self = weak.lock();
        auto tabs = self ? self->tabBarController() : nullptr;
        if (tabs)
            NotificationCenter::defaultCenter().post(ZPScreenLaidOutInTabNotification, static_cast<const ui::ViewController*>(tabs.get()));
    });
}

void ZPPalettedViewController::viewDidDisappear(bool animated)
{
    auto& center = NotificationCenter::defaultCenter();
    const void* owner = this;
    // From here on style changes are missed on purpose; viewWillAppear registers again and
    // refreshes.
    center.removeObserver(owner, ui::UIApplicationDidBecomeActiveNotification);
    center.removeObserver(owner, ZPPaletteDidChangeNotification);
    ui::ViewController::viewDidDisappear(animated);
}

void ZPPalettedViewController::applicationDidBecomeActive()
{
    checkForTraitChanged();
    paletteDidChangeInternal();
}

void ZPPalettedViewController::traitCollectionDidChange(const ui::TraitCollection& previous)
{
    ui::ViewController::traitCollectionDidChange(previous);
    checkForTraitChanged();
}

void ZPPalettedViewController::checkForTraitChanged()
{
    if (!m_observeTraitCollection || !ZPPaletteManager::systemFollowsAppearance())
        return;
    // Any value other than Light, an unspecified one included, counts as dark.
    const bool light = traitCollection().userInterfaceStyle == ui::UserInterfaceStyle::Light;
    // Stops only if the recorded appearance is current and the active style agrees with it: system
    // light, recorded light and style 0 returns here. With system light but style 1 active it goes
    // on, and styleForSettings decides again, possibly for 1 once more.
    if (light == ZPPaletteManager::appleInterfaceStyleIsLight() && light != isDarkMode())
        return;
    ZPPaletteManager::setAppleInterfaceStyleIsLight(light);
    // The manager's notification reaches this screen only while it is registered; the direct call
    // covers the other times.
    paletteDidChangeInternal();
}

void ZPPalettedViewController::paletteDidChangeInternal()
{
    // The mutex is recursive, so a hook or notification handler that leads back here on the same
    // thread does not deadlock.
    std::lock_guard lock(m_lock);
    auto keep = weak_from_this().lock(); // hooks may drop the last other reference
    const std::uint64_t oldStyle = m_paletteStyle;
    const std::uint64_t style = ZPPaletteManager::getActiveStyle();
    // Must come before the palette is built, so that overrides set in this hook are part of it.
    // During the hook, palette() and paletteStyle() still give the old values.
    paletteWillChangeToStyle(style);
    m_paletteStyle = style;
    m_palette = ZPPalette::paletteWithStyle(style, &m_overrideColors);
    // True only when light and dark swap: 0 to 2 gives true, 1 to 3 gives false. The stored style
    // starts at 0, so a first load in a dark style also gives true.
    m_didLastPaletteChangeUpdateDarkmode = (oldStyle != 0) != isDarkMode();
    // The bars are styled before the second hook, so a subclass can still adjust them there.
    updateAppearanceInternal();
    paletteDidChange(m_palette);
    NotificationCenter::defaultCenter().post(ZPPaletteNeedsUIRefreshNotification);
    setNeedsStatusBarAppearanceUpdate();
}

void ZPPalettedViewController::updateAppearanceInternal()
{
    if (!m_palette)
        return;
    const bool translucent = preference("UseTranslucentBars");
    const bool followsSystem = ZPPaletteManager::systemFollowsAppearance() && preference("ObserveAppleDarkModeChanges");
    setExtendedLayoutIncludesOpaqueBars(true);
    if (auto bar = ownNavigationBar()) {
        setNavigationBarColor(m_palette->navBarColor());
        bar->setTintColor(m_palette->tintColor());
        bar->setTitleTextAttributes({ m_palette->primaryTextColor() });
        bar->setLargeTitleTextAttributes({ m_palette->primaryTextColor() });
        // The override can only switch large titles off; without it the preference decides.
        bar->setPrefersLargeTitles(m_overrideLargeTitles ? false : preference("prefersLargeTitles"));
    }
    if (auto tabs = tabBarController()) {
        auto tabBar = tabs->tabBar();
        if (!followsSystem)
            tabBar->setBarStyle(ui::BarStyle(m_palette->barStyle()));
        // A translucent tab bar gets no tint colour; an opaque one takes the palette's.
        tabBar->setBarTintColor(translucent ? std::nullopt : std::optional(m_palette->barTintColor()));
        tabBar->setTranslucent(translucent);
        // The selected tab in the palette's tint, the others in its secondary text colour.
        tabBar->setTintColor(m_palette->tintColor());
        tabBar->setUnselectedItemTintColor(m_palette->secondaryTextColor());
    }
    // Following the system, the screen takes the desktop's appearance again: an appearance it
    // was given before the setting was turned on would hide the desktop's from it.
    if (ZPPaletteManager::systemFollowsAppearance())
        setOverrideUserInterfaceStyle(preference("ObserveAppleDarkModeChanges") ? ui::UserInterfaceStyle::Unspecified : ZPPaletteManager::interfaceStyle());
    setNeedsStatusBarAppearanceUpdate();
}

void ZPPalettedViewController::setNavigationBarColor(const ui::Color& color)
{
    m_useLegacyNavbarAppearance = true;
    const bool translucent = m_overrideTranslucentNavBar ? false : preference("UseTranslucentBars");
    auto bar = ownNavigationBar();
    const double alpha = color.alpha;
    // A fully transparent colour makes the bar translucent whatever the preference: alpha 0 is
    // below the threshold, alpha 0.5 is not.
    if (bar)
        bar->setTranslucent(translucent || alpha < kAlphaThreshold);
    if (m_fakeStatusBar) {
        m_fakeStatusBar->setHidden(translucent);
        m_fakeStatusBar->setBackgroundColor(color);
    }
    if (!bar)
        return;
    const bool followsSystem = ZPPaletteManager::systemFollowsAppearance() && preference("ObserveAppleDarkModeChanges");
    // The palette is null if a subclass sets a bar colour before the first refresh.
    if (!followsSystem && m_palette)
        bar->setBarStyle(ui::BarStyle(m_palette->barStyle()));
    // Here the given colour is not put on the bar at all. A fully transparent colour takes the
    // other branch even when translucency is on, and gets the empty image there.
    if (translucent && alpha > kAlphaThreshold) {
        bar->setBarTintColor(std::nullopt);
        bar->clearBackgroundColor();
        bar->setBackgroundImage(ui::Image());
    } else {
        bar->setBackgroundImage(alpha > kAlphaThreshold ? ui::Image::imageWithColor(color) : ui::Image::emptyImage());
        bar->setBarTintColor(std::nullopt);
        bar->setBackgroundColor(color);
    }
    bar->setShadowImage(ui::Image::emptyImage());
}

std::shared_ptr<ui::TableView> ZPPalettedViewController::addFillingTableView()
{
    auto table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    view()->addSubview(table);
    std::weak_ptr<ui::TableView> weakTable = table;
    std::weak_ptr<ui::View> root = view();
    // The root view owns this handler, so a strong reference to the view would form a cycle and
    // keep it alive. The assignment replaces an earlier handler: after a second call only the
    // newer table follows the view's size.
    view()->layoutHandler = [weakTable, root] {
        if (auto list = weakTable.lock())
            if (auto owner = root.lock())
                list->setFrame(owner->bounds());
    };
    return table;
}

} // namespace tessaline
