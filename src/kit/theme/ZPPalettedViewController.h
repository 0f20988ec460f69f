#pragma once
// The base of nearly every screen: keeps the screen's palette in step with the active style,
// styles the navigation bar, tab bar and status bar, follows the system appearance, and gives
// subclasses two hooks and per-screen colour overrides.

#include "kit/theme/ZPPalette.h"
#include "platform/ui/Bars.h"
#include "platform/ui/TableView.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace tessaline {

inline constexpr const char* ZPPaletteNeedsUIRefreshNotification = "ZPPaletteNeedsUIRefreshNotification";
// Posted once a themed screen is laid out in a tab; the object is its tab bar controller (a
// `const ui::ViewController*`), so the tab bar can leave room under the screen's lists.
inline constexpr const char* ZPScreenLaidOutInTabNotification = "ZPScreenLaidOutInTabNotification";

class ZPPalettedViewController : public ui::ViewController {
public:
    // The bar-coloured strip above the navigation bar, shared by one navigation stack.
    static constexpr int kFakeStatusBarTag = 41054834;
    static constexpr double kFakeStatusBarHeight = 44;

    ZPPalettedViewController();
    ~ZPPalettedViewController() override;

    // Hooks: overrides for the new style go in the first, recolouring in the second.
    virtual void paletteWillChangeToStyle(std::uint64_t style) { (void)style; }
    virtual void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) { (void)palette; }

    void setOverrideColor(const std::optional<ui::Color>& color, const std::string& keyPath);
    std::optional<ui::Color> overrideColorForKeyPath(const std::string& keyPath) const;
    void resetOverridesColors();
    ZPColorOverrides& overrideColors() { return m_overrideColors; }
    void setOverrideColors(ZPColorOverrides colors) { m_overrideColors = std::move(colors); }

    void setNavigationBarColor(const ui::Color& color);
    void checkForTraitChanged();
    void applicationDidBecomeActive();

    bool observeTraitCollection() const { return m_observeTraitCollection; }
    void setObserveTraitCollection(bool observe) { m_observeTraitCollection = observe; }
    bool overrideLargeTitles() const { return m_overrideLargeTitles; }
    void setOverrideLargeTitles(bool value) { m_overrideLargeTitles = value; }
    bool overrideTranslucentNavBar() const { return m_overrideTranslucentNavBar; }
    void setOverrideTranslucentNavBar(bool value) { m_overrideTranslucentNavBar = value; }
    bool useLegacyNavbarAppearance() const { return m_useLegacyNavbarAppearance; }
    void setUseLegacyNavbarAppearance(bool value) { m_useLegacyNavbarAppearance = value; }
    bool didLastPaletteChangeUpdateDarkmode() const { return m_didLastPaletteChangeUpdateDarkmode; }
    std::shared_ptr<ZPPalette> palette() const { return m_palette; }
    std::uint64_t paletteStyle() const { return m_paletteStyle; }
    std::shared_ptr<ui::View> fakeStatusBar() const { return m_fakeStatusBar; }
    bool isDarkMode() const;

    ui::StatusBarStyle preferredStatusBarStyle() const override;
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void traitCollectionDidChange(const ui::TraitCollection& previous) override;

protected:
    // Re-applies the palette (both hooks, bars, refresh notification).
    void paletteDidChangeInternal();
    // For loadView: a plain table added to the view, filling it whatever its size.
    std::shared_ptr<ui::TableView> addFillingTableView();

private:
    void updateAppearanceInternal();
    std::shared_ptr<ui::NavigationBar> ownNavigationBar() const;

    std::recursive_mutex m_lock;
    bool m_observeTraitCollection = false;
    bool m_overrideLargeTitles = false;
    bool m_overrideTranslucentNavBar = false;
    bool m_useLegacyNavbarAppearance = false;
    bool m_didLastPaletteChangeUpdateDarkmode = false;
    std::shared_ptr<ZPPalette> m_palette;
    std::uint64_t m_paletteStyle = 0;
    ZPColorOverrides m_overrideColors;
    std::shared_ptr<ui::View> m_fakeStatusBar;
};

} // namespace tessaline
