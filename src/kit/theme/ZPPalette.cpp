/*
 * Builds the complete colour set of one of four styles and, on request, lays a caller's colour
 * overrides on top. A style number picks a factory function, which fills a fresh object. The
 * overriding variant then sends each key through a fixed list of permitted slot names and writes
 * through the pointer that the name lookup returns. No palette state is shared between calls, so
 * changing one result leaves the others as they were. The permitted names and the lookup table
 * must agree in spelling.
 */
#include "kit/theme/ZPPalette.h"

#include <cstring>

namespace tessaline {

using ui::Color;

// Twelve of the fifteen names that colorNamed knows; the two GET button colours and the
// destructive colour are left out, so overrides cannot reach them. Each entry must also be in
// colorNamed's table, because applyOverrides dereferences the lookup result without a null test.
const char* const ZPPalette::kOverridableSlots[12] = {
    "backgroundColor", "foregroundColor", "queueBackgroundColor", "highlightColor", "tintColor", "barTintColor",
    "primaryTextColor", "secondaryTextColor", "paidTextColor", "shadowColor", "navBarColor", "cellBackgroundColor",
};

// Every text colour reads at 4.5:1 or more on every surface of its style (page, card, bar,
// selected row): the cyan accent, the price, the destructive red and the grey of secondary text
// are darker on the light style and lighter on the dark ones, the light style's selected row is
// a pale cyan rather than a grey those darker texts would sink into, and the dark styles' GET
// button is a deeper cyan under its pale title.
namespace {
constexpr Color lightAccent = Color::rgb(0.0, 0.44, 0.60);
// The tightest of the light text colours: about 4.6:1 on the selected row's pale cyan, so even a
// slightly lighter value would fall below 4.5:1.
constexpr Color lightPrice = Color::rgb(0.0, 0.47, 0.52);
constexpr Color lightSecondaryText = Color::white(0.42);
constexpr Color darkAccent = Color::rgb(0.2, 0.75, 0.95);
constexpr Color darkPrice = Color::rgb(0.0, 0.82, 0.88);
// With the pale title on it this gives about 5.2:1.
constexpr Color darkGetButton = Color::rgb(0.0, 0.42, 0.58);
constexpr Color pale = Color::rgb(0.94, 0.94, 0.96);
constexpr Color darkShadow = Color::rgb(0.30, 0.30, 0.31);
constexpr Color lightDestructive = Color::rgb(0.78, 0.0, 0.0);
constexpr Color darkDestructive = Color::rgb(1.0, 0.52, 0.5);
} // namespace

std::shared_ptr<ZPPalette> ZPPalette::initWithLightConfiguration()
{
    // The constructor is private, so std::make_shared could not call it; a member function can use
    // new.
    std::shared_ptr<ZPPalette> p(new ZPPalette);
    p->m_backgroundColor = Color::whiteColor();
    p->m_foregroundColor = Color::rgb(0.94, 0.94, 0.96);
    p->m_queueBackgroundColor = Color::rgb(0.88, 0.97, 1.0);
    p->m_highlightColor = Color::rgb(0.88, 0.95, 1.0);
    p->m_tintColor = lightAccent;
    p->m_barTintColor = Color::whiteColor();
    p->m_primaryTextColor = Color::darkTextColor();
    p->m_secondaryTextColor = lightSecondaryText;
    p->m_paidTextColor = lightPrice;
    p->m_shadowColor = Color::grayColor();
    p->m_navBarColor = Color::whiteColor();
    p->m_cellBackgroundColor = Color::whiteColor();
    p->m_getButtonBackgoundColor = pale;
    p->m_getButtonTextColor = lightAccent;
    p->m_destructiveColor = lightDestructive;
    // Kept as plain integers; the themed screens cast this one to ui::BarStyle when they style
    // their bars.
    p->m_barStyle = 0;
    p->m_blurStyle = 1;
    p->m_keyboardAppearance = 2;
    return p;
}

// The three dark styles share their shape: the bars and cells take the foreground colour and
// the navigation bar the background colour.
#define DARK_PALETTE(background, foreground, queue, highlight)         \
    std::shared_ptr<ZPPalette> p(new ZPPalette);                       \
    p->m_backgroundColor = background;                                 \
    p->m_foregroundColor = foreground;                                 \
    p->m_queueBackgroundColor = queue;                                 \
    p->m_highlightColor = highlight;                                   \
    p->m_tintColor = darkAccent;                                       \
    p->m_barTintColor = foreground;                                    \
    p->m_primaryTextColor = Color::whiteColor();                       \
    p->m_secondaryTextColor = Color::lightGrayColor();                 \
    p->m_paidTextColor = darkPrice;                                    \
    p->m_shadowColor = darkShadow;                                     \
    p->m_navBarColor = background;                                     \
    p->m_cellBackgroundColor = foreground;                             \
    p->m_getButtonBackgoundColor = darkGetButton;                      \
    p->m_getButtonTextColor = pale;                                    \
    p->m_destructiveColor = darkDestructive;                           \
    p->m_barStyle = 1;                                                 \
    p->m_blurStyle = 2;                                                \
    p->m_keyboardAppearance = 1;                                       \
    return p

std::shared_ptr<ZPPalette> ZPPalette::initWithBlueConfiguration()
{
    // The macro declares p and ends with the return, so it has to be the whole body. The commas
    // inside each Color::rgb call are protected by its parentheses and do not split the macro's
    // arguments.
    DARK_PALETTE(Color::rgb(0.07, 0.11, 0.15), Color::rgb(0.10, 0.16, 0.22), Color::rgb(0.05, 0.20, 0.26), Color::rgb(0.20, 0.22, 0.26));
}

std::shared_ptr<ZPPalette> ZPPalette::initWithGreyConfiguration()
{
    DARK_PALETTE(Color::rgb(0.09, 0.09, 0.09), Color::rgb(0.11, 0.11, 0.12), Color::rgb(0.20, 0.20, 0.20), Color::rgb(0.21, 0.21, 0.22));
}

std::shared_ptr<ZPPalette> ZPPalette::initWithOLEDConfiguration()
{
    DARK_PALETTE(Color::blackColor(), Color::rgb(0.05, 0.05, 0.05), Color::rgb(0.10, 0.10, 0.10), Color::rgb(0.15, 0.15, 0.16));
}

#undef DARK_PALETTE

std::shared_ptr<ZPPalette> ZPPalette::paletteWithStyle(std::uint64_t style)
{
    switch (style) {
    case 0: return initWithLightConfiguration();
    case 1: return initWithBlueConfiguration();
    case 2: return initWithGreyConfiguration();
    case 3: return initWithOLEDConfiguration();
    // Callers must test for null when the number may be above 3.
    default: return nullptr;
    }
}

std::shared_ptr<ZPPalette> ZPPalette::paletteWithStyle(std::uint64_t style, const ZPColorOverrides* overrides)
{
    auto palette = paletteWithStyle(style);
    // An unknown style stays null here and its overrides are dropped.
    if (palette)
        palette->applyOverrides(overrides);
    return palette;
}

void ZPPalette::applyOverrides(const ZPColorOverrides* overrides)
{
    if (!overrides || overrides->empty())
        return;
    // With overrides for "tintColor" and "destructiveColor", the first matches the fifth slot and
    // is replaced, while the second matches none and is skipped, although colorNamed would find
    // it.
    for (const auto& [key, color] : *overrides) {
        for (const char* slot : kOverridableSlots) {
            if (key == slot) {
                *mutableColorNamed(slot) = color;
                break;
            }
        }
    }
}

ui::Color* ZPPalette::mutableColorNamed(const std::string& slot)
{
    // Casting away const is valid because this method is not const, so the palette it runs on, and
    // the member pointed to, can be modified.
    return const_cast<ui::Color*>(colorNamed(slot));
}

const ui::Color* ZPPalette::colorNamed(const std::string& slot) const
{
    // Built on each call because the addresses belong to this particular palette. A new colour
    // member needs a row here to be found by name, and an entry in kOverridableSlots as well if
    // screens may override it.
    const std::pair<const char*, const ui::Color*> slots[] = {
        { "backgroundColor", &m_backgroundColor },
        { "foregroundColor", &m_foregroundColor },
        { "queueBackgroundColor", &m_queueBackgroundColor },
        { "highlightColor", &m_highlightColor },
        { "tintColor", &m_tintColor },
        { "barTintColor", &m_barTintColor },
        { "primaryTextColor", &m_primaryTextColor },
        { "secondaryTextColor", &m_secondaryTextColor },
        { "paidTextColor", &m_paidTextColor },
        { "shadowColor", &m_shadowColor },
        { "navBarColor", &m_navBarColor },
        { "cellBackgroundColor", &m_cellBackgroundColor },
        { "getButtonBackgoundColor", &m_getButtonBackgoundColor },
        { "getButtonTextColor", &m_getButtonTextColor },
        { "destructiveColor", &m_destructiveColor },
    };
    for (const auto& [name, color] : slots) {
        // Compares the text, not the pointers, and is case-sensitive. The returned pointer refers
        // into this palette and is valid only while the palette lives.
        if (slot == name)
            return color;
    }
    return nullptr;
}

} // namespace tessaline
