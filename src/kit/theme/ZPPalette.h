#pragma once
// One visual style's colours and bar settings. Palettes are made, never changed afterwards:
// the palette manager makes the active one, and each themed screen makes its own copy with the
// screen's colour overrides.

#include "platform/ui/Color.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tessaline {

using ZPColorOverrides = std::map<std::string, ui::Color>;

class ZPPalette {
public:
    // A new palette of the style (0 light, 1 blue, 2 grey, 3 black); null above 3.
    static std::shared_ptr<ZPPalette> paletteWithStyle(std::uint64_t style);
    // The same with the overrides applied (null or empty overrides change nothing).
    static std::shared_ptr<ZPPalette> paletteWithStyle(std::uint64_t style, const ZPColorOverrides* overrides);

    static std::shared_ptr<ZPPalette> initWithLightConfiguration();
    static std::shared_ptr<ZPPalette> initWithBlueConfiguration();
    static std::shared_ptr<ZPPalette> initWithGreyConfiguration();
    static std::shared_ptr<ZPPalette> initWithOLEDConfiguration();

    // Replaces the overridable colours named by the keys; other keys are ignored.
    void applyOverrides(const ZPColorOverrides* overrides);

    // The slots that overrides may replace, in the order they are matched.
    static const char* const kOverridableSlots[12];

    const ui::Color& backgroundColor() const { return m_backgroundColor; }
    const ui::Color& foregroundColor() const { return m_foregroundColor; }
    const ui::Color& queueBackgroundColor() const { return m_queueBackgroundColor; }
    const ui::Color& highlightColor() const { return m_highlightColor; }
    const ui::Color& tintColor() const { return m_tintColor; }
    const ui::Color& barTintColor() const { return m_barTintColor; }
    const ui::Color& primaryTextColor() const { return m_primaryTextColor; }
    const ui::Color& secondaryTextColor() const { return m_secondaryTextColor; }
    const ui::Color& paidTextColor() const { return m_paidTextColor; }
    const ui::Color& shadowColor() const { return m_shadowColor; }
    const ui::Color& navBarColor() const { return m_navBarColor; }
    const ui::Color& cellBackgroundColor() const { return m_cellBackgroundColor; }
    const ui::Color& getButtonBackgoundColor() const { return m_getButtonBackgoundColor; }
    const ui::Color& getButtonTextColor() const { return m_getButtonTextColor; }
    // The title of a button that removes or erases something.
    const ui::Color& destructiveColor() const { return m_destructiveColor; }
    // The platform's bar style, blur effect style and keyboard appearance.
    std::int64_t barStyle() const { return m_barStyle; }
    std::int64_t blurStyle() const { return m_blurStyle; }
    std::int64_t keyboardAppearance() const { return m_keyboardAppearance; }

    // A colour by slot name (any of the fifteen colour slots); null for another name.
    const ui::Color* colorNamed(const std::string& slot) const;

    // Every colour and style the same: what a screen drew with one is drawn alike with the other.
    bool operator==(const ZPPalette&) const = default;

private:
    ZPPalette() = default;
    ui::Color* mutableColorNamed(const std::string& slot);

    ui::Color m_backgroundColor;
    ui::Color m_foregroundColor;
    ui::Color m_queueBackgroundColor;
    ui::Color m_highlightColor;
    ui::Color m_tintColor;
    ui::Color m_barTintColor;
    ui::Color m_primaryTextColor;
    ui::Color m_secondaryTextColor;
    ui::Color m_paidTextColor;
    ui::Color m_shadowColor;
    ui::Color m_navBarColor;
    ui::Color m_cellBackgroundColor;
    ui::Color m_getButtonBackgoundColor;
    ui::Color m_getButtonTextColor;
    ui::Color m_destructiveColor;
    std::int64_t m_barStyle = 0;
    std::int64_t m_blurStyle = 0;
    std::int64_t m_keyboardAppearance = 0;
};

} // namespace tessaline
