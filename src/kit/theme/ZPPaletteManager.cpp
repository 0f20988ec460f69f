#include "kit/theme/ZPPaletteManager.h"

#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Appearance.h"

#include <atomic>

namespace tessaline {

namespace {
std::atomic<bool> g_appleInterfaceStyleIsLight { false };

bool preference(const char* key)
{
    return TessalinePersistentPreferences::sharedInstance().boolForKey(key);
}
} // namespace

ZPPaletteManager::ZPPaletteManager()
    : m_activePalete(ZPPalette::paletteWithStyle(0))
{
}

ZPPaletteManager& ZPPaletteManager::sharedPaletteManager()
{
    static ZPPaletteManager* instance = new ZPPaletteManager();
    // The first activation runs after the creation has finished, so a notification handler
    // that asks for the manager meanwhile gets it instead of waiting on its own creation.
    static std::atomic<bool> activated { false };
    if (!activated.exchange(true))
        instance->activate(styleForSettings());
    return *instance;
}

std::uint64_t ZPPaletteManager::styleForSettings()
{
    if (systemFollowsAppearance() && preference("ObserveAppleDarkModeChanges") && appleInterfaceStyleIsLight())
        return 0;
    if (preference("DarkMode"))
        return 1;
    if (preference("AppleDarkMode"))
        return 2;
    if (preference("TrueDarkMode"))
        return 3;
    return 0;
}

void ZPPaletteManager::updatePaletteFromSettings()
{
    setActiveStyle(styleForSettings());
}

void ZPPaletteManager::setActiveStyle(std::uint64_t style)
{
    sharedPaletteManager().activate(style);
}

void ZPPaletteManager::setAppleInterfaceStyleIsLight(bool light)
{
    g_appleInterfaceStyleIsLight.store(light);
    setActiveStyle(styleForSettings());
}

bool ZPPaletteManager::appleInterfaceStyleIsLight()
{
    return g_appleInterfaceStyleIsLight.load();
}

std::shared_ptr<ZPPalette> ZPPaletteManager::paletteForStyle(std::uint64_t style)
{
    return ZPPalette::paletteWithStyle(style);
}

std::uint64_t ZPPaletteManager::getActiveStyle()
{
    return sharedPaletteManager().activeStyle();
}

std::shared_ptr<ZPPalette> ZPPaletteManager::getActivePalette()
{
    return ZPPalette::paletteWithStyle(getActiveStyle());
}

bool ZPPaletteManager::isDarkMode()
{
    return getActiveStyle() != 0;
}

bool ZPPaletteManager::isLightMode()
{
    return getActiveStyle() == 0;
}

ui::UserInterfaceStyle ZPPaletteManager::interfaceStyle()
{
    return isDarkMode() ? ui::UserInterfaceStyle::Dark : ui::UserInterfaceStyle::Light;
}

void ZPPaletteManager::activate(std::uint64_t style)
{
    auto& center = NotificationCenter::defaultCenter();
    center.post(ZPPaletteWillChangeNotification);
    if (auto palette = paletteForStyle(style)) {
        m_activePalete = std::move(palette);
        m_activeStyle = style;
    }
    // What the UI layer draws on its own (alert buttons, section letters, selected rows) takes
    // the palette's colours before any screen recolours itself.
    ui::setAppearance({ m_activePalete->tintColor(), m_activePalete->destructiveColor(), m_activePalete->highlightColor(), m_activeStyle != 0 });
    // A style above 3 has no palette; the last valid one stays active rather than leaving
    // every reader of the active palette with none.
    center.post(ZPPaletteDidChangeNotification);
    const auto observers = m_observers;
    for (const auto& [token, observer] : observers)
        observer(m_activeStyle);
}

std::uint64_t ZPPaletteManager::observeActiveStyle(StyleObserver observer)
{
    m_observers.emplace_back(m_nextObserver, std::move(observer));
    return m_nextObserver++;
}

void ZPPaletteManager::removeActiveStyleObserver(std::uint64_t token)
{
    std::erase_if(m_observers, [token](const auto& entry) { return entry.first == token; });
}

} // namespace tessaline
