#pragma once
// Decides which palette style is active for the whole application and tells the rest of the
// system when it is (re)activated. Main thread only, apart from the one-time creation.

#include "kit/theme/ZPPalette.h"
#include "platform/ui/ViewController.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tessaline {

inline constexpr const char* ZPPaletteWillChangeNotification = "ZPPaletteWillChangeNotification";
inline constexpr const char* ZPPaletteDidChangeNotification = "ZPPaletteDidChangeNotification";

class ZPPaletteManager {
public:
    // The one manager; its first use activates the style of the settings (posting both
    // notifications).
    static ZPPaletteManager& sharedPaletteManager();

    static std::uint64_t styleForSettings();
    static void updatePaletteFromSettings();
    // Activates the style on the one manager (see activate).
    static void setActiveStyle(std::uint64_t style);
    static void setAppleInterfaceStyleIsLight(bool light);
    static bool appleInterfaceStyleIsLight();
    static std::shared_ptr<ZPPalette> paletteForStyle(std::uint64_t style);
    static std::uint64_t getActiveStyle();
    // A new palette of the active style, without any screen's overrides.
    static std::shared_ptr<ZPPalette> getActivePalette();
    static bool isDarkMode();
    static bool isLightMode();
    static ui::UserInterfaceStyle interfaceStyle();
    // Whether the system has a light and a dark appearance to follow (it has, through Qt).
    static bool systemFollowsAppearance() { return true; }

    // The instance's activation: posts "ZPPaletteWillChangeNotification", stores the palette and
    // the style, hands the palette's tint, destructive and selected row colours to the UI layer,
    // posts "ZPPaletteDidChangeNotification", then tells the observers of activeStyle. Always all
    // of it, also when the style does not change.
    void activate(std::uint64_t style);
    std::uint64_t activeStyle() const { return m_activeStyle; }
    std::shared_ptr<const ZPPalette> activePalete() const { return m_activePalete; }

    // Observers of activeStyle, called after every activation with the new style.
    using StyleObserver = std::function<void(std::uint64_t)>;
    std::uint64_t observeActiveStyle(StyleObserver observer);
    void removeActiveStyleObserver(std::uint64_t token);

    // The active palette's values.
    const ui::Color& backgroundColor() const { return m_activePalete->backgroundColor(); }
    const ui::Color& foregroundColor() const { return m_activePalete->foregroundColor(); }
    const ui::Color& queueBackgroundColor() const { return m_activePalete->queueBackgroundColor(); }
    const ui::Color& highlightColor() const { return m_activePalete->highlightColor(); }
    const ui::Color& tintColor() const { return m_activePalete->tintColor(); }
    const ui::Color& barTintColor() const { return m_activePalete->barTintColor(); }
    const ui::Color& primaryTextColor() const { return m_activePalete->primaryTextColor(); }
    const ui::Color& secondaryTextColor() const { return m_activePalete->secondaryTextColor(); }
    const ui::Color& paidTextColor() const { return m_activePalete->paidTextColor(); }
    const ui::Color& shadowColor() const { return m_activePalete->shadowColor(); }
    const ui::Color& navBarColor() const { return m_activePalete->navBarColor(); }
    const ui::Color& cellBackgroundColor() const { return m_activePalete->cellBackgroundColor(); }
    const ui::Color& getButtonBackgoundColor() const { return m_activePalete->getButtonBackgoundColor(); }
    const ui::Color& getButtonTextColor() const { return m_activePalete->getButtonTextColor(); }
    const ui::Color& destructiveColor() const { return m_activePalete->destructiveColor(); }
    std::int64_t barStyle() const { return m_activePalete->barStyle(); }
    std::int64_t blurStyle() const { return m_activePalete->blurStyle(); }
    std::int64_t keyboardAppearance() const { return m_activePalete->keyboardAppearance(); }

private:
    ZPPaletteManager();
    std::uint64_t m_activeStyle = 0;
    std::shared_ptr<const ZPPalette> m_activePalete;
    std::vector<std::pair<std::uint64_t, StyleObserver>> m_observers;
    std::uint64_t m_nextObserver = 1;
};

} // namespace tessaline
