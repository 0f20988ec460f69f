/*
 * Pins the colours and the bar, blur and keyboard values of styles 0 to 3 to values written out
 * here, then checks overrides, style numbers without a palette, and legibility. Each palette is
 * made by paletteWithStyle, and a slot's string serves both to look the colour up and to name it
 * in a failure. The colour table is used twice: as the expected look of each style, and as the
 * reference for slots an override must leave alone. The contrast test needs no table, since it
 * compares the colours of a palette with each other.
 */
#include "kit/theme/ZPPalette.h"
#include "support/app/Contrast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

using namespace tessaline;
using ui::Color;

namespace {
constexpr Color rgb(double r, double g, double b) { return Color::rgb(r, g, b); }
// These three stand ahead of kColourTable because objects in one source file are initialised in
// order of declaration, and the table copies them while it is built.
const Color white = Color::whiteColor();
const Color black = Color::blackColor();
const Color lightGray = Color::lightGrayColor();

// One palette slot: the string that colorNamed takes, and its colours indexed by style number.
struct Row {
    const char* slot;
    std::array<Color, 4> values;
};

// The columns are styles 0, 1, 2 and 3, so values[3] of backgroundColor is black. A slot missing
// from this table is skipped by both tests that loop over it.
const Row kColourTable[] = {
    { "backgroundColor", { white, rgb(0.07, 0.11, 0.15), rgb(0.09, 0.09, 0.09), black } },
    { "foregroundColor", { rgb(0.94, 0.94, 0.96), rgb(0.10, 0.16, 0.22), rgb(0.11, 0.11, 0.12), rgb(0.05, 0.05, 0.05) } },
    { "queueBackgroundColor", { rgb(0.88, 0.97, 1.0), rgb(0.05, 0.20, 0.26), rgb(0.20, 0.20, 0.20), rgb(0.10, 0.10, 0.10) } },
    { "highlightColor", { rgb(0.88, 0.95, 1.0), rgb(0.20, 0.22, 0.26), rgb(0.21, 0.21, 0.22), rgb(0.15, 0.15, 0.16) } },
    { "tintColor", { rgb(0.0, 0.44, 0.60), rgb(0.2, 0.75, 0.95), rgb(0.2, 0.75, 0.95), rgb(0.2, 0.75, 0.95) } },
    { "barTintColor", { white, rgb(0.10, 0.16, 0.22), rgb(0.11, 0.11, 0.12), rgb(0.05, 0.05, 0.05) } },
    { "primaryTextColor", { Color::darkTextColor(), white, white, white } },
    { "secondaryTextColor", { Color::white(0.42), lightGray, lightGray, lightGray } },
    { "paidTextColor", { rgb(0.0, 0.47, 0.52), rgb(0.0, 0.82, 0.88), rgb(0.0, 0.82, 0.88), rgb(0.0, 0.82, 0.88) } },
    { "shadowColor", { Color::grayColor(), rgb(0.30, 0.30, 0.31), rgb(0.30, 0.30, 0.31), rgb(0.30, 0.30, 0.31) } },
    { "navBarColor", { white, rgb(0.07, 0.11, 0.15), rgb(0.09, 0.09, 0.09), black } },
    { "cellBackgroundColor", { white, rgb(0.10, 0.16, 0.22), rgb(0.11, 0.11, 0.12), rgb(0.05, 0.05, 0.05) } },
    { "getButtonBackgoundColor", { rgb(0.94, 0.94, 0.96), rgb(0.0, 0.42, 0.58), rgb(0.0, 0.42, 0.58), rgb(0.0, 0.42, 0.58) } },
    { "getButtonTextColor", { rgb(0.0, 0.44, 0.60), rgb(0.94, 0.94, 0.96), rgb(0.94, 0.94, 0.96), rgb(0.94, 0.94, 0.96) } },
    { "destructiveColor", { rgb(0.78, 0.0, 0.0), rgb(1.0, 0.52, 0.5), rgb(1.0, 0.52, 0.5), rgb(1.0, 0.52, 0.5) } },
};
} // namespace

TEST(ZPPalette, EveryColourOfEveryStyleMatchesTheTable)
{
    for (std::uint64_t style = 0; style < 4; ++style) {
        auto palette = ZPPalette::paletteWithStyle(style);
        ASSERT_TRUE(palette) << "style " << style;
        for (const auto& row : kColourTable) {
            // The lookup gives a pointer, so the assertion has to stop the test before an unknown
            // slot name is dereferenced.
            const Color* value = palette->colorNamed(row.slot);
            ASSERT_TRUE(value) << row.slot;
            EXPECT_EQ(*value, row.values[style]) << "style " << style << ", " << row.slot << ": " << value->description()
                                                 << " expected " << row.values[style].description();
        }
    }
    // The named accessors read the same slots.
    auto blue = ZPPalette::paletteWithStyle(1);
    // These pairs share a value in column 1: bar and background are rgb(0.07, 0.11, 0.15), while
    // cell, bar tint and foreground are rgb(0.10, 0.16, 0.22).
    EXPECT_EQ(blue->navBarColor(), blue->backgroundColor());
    EXPECT_EQ(blue->cellBackgroundColor(), blue->foregroundColor());
    EXPECT_EQ(blue->barTintColor(), blue->foregroundColor());
}

TEST(ZPPalette, BarBlurAndKeyboardValuesPerStyle)
{
    // One group per style, in the order bar style, blur style, keyboard appearance. Style 0
    // differs from the other three, which share 1, 2, 1.
    const std::int64_t expected[4][3] = { { 0, 1, 2 }, { 1, 2, 1 }, { 1, 2, 1 }, { 1, 2, 1 } };
    for (std::uint64_t style = 0; style < 4; ++style) {
        auto palette = ZPPalette::paletteWithStyle(style);
        EXPECT_EQ(palette->barStyle(), expected[style][0]) << "style " << style;
        EXPECT_EQ(palette->blurStyle(), expected[style][1]) << "style " << style;
        EXPECT_EQ(palette->keyboardAppearance(), expected[style][2]) << "style " << style;
    }
}

TEST(ZPPalette, StylesAboveThreeHaveNoPalette)
{
    // The two large values catch narrowing: cut to 32 bits, 1 << 63 would become 0 and pass for a
    // valid style, and all bits set would read as -1 in a signed type.
    for (std::uint64_t style : { std::uint64_t(4), std::uint64_t(5), std::uint64_t(1) << 63, ~std::uint64_t(0) }) {
        EXPECT_EQ(ZPPalette::paletteWithStyle(style), nullptr) << style;
        ZPColorOverrides overrides { { "backgroundColor", Color::redColor() } };
        EXPECT_EQ(ZPPalette::paletteWithStyle(style, &overrides), nullptr) << style;
    }
}

TEST(ZPPalette, OverridesReplaceOnlyTheTwelveSlotsOfThePaletteBeingMade)
{
    const Color red = Color::redColor();
    // One slot that may be replaced, one that exists but may not, and one the palette does not
    // know; the palette is still made.
    ZPColorOverrides overrides { { "backgroundColor", red }, { "getButtonTextColor", red }, { "noSuchSlot", red } };
    // The overridden palette is made first, so a replacement that leaked into shared state would
    // show up as red in the plain one.
    auto overridden = ZPPalette::paletteWithStyle(2, &overrides);
    auto plain = ZPPalette::paletteWithStyle(2);
    EXPECT_EQ(overridden->backgroundColor(), red);
    EXPECT_EQ(overridden->getButtonTextColor(), plain->getButtonTextColor()) << "the get button cannot be overridden";
    EXPECT_EQ(plain->backgroundColor(), rgb(0.09, 0.09, 0.09)) << "a later palette of the style has the table's values";

    for (const char* slot : ZPPalette::kOverridableSlots) {
        ZPColorOverrides one { { slot, red } };
        auto palette = ZPPalette::paletteWithStyle(0, &one);
        for (const auto& row : kColourTable) {
            // Comparing the two const char pointers directly would compare addresses, so one side
            // is turned into a std::string.
            const bool isSlot = std::string(row.slot) == slot;
            EXPECT_EQ(*palette->colorNamed(row.slot), isSlot ? red : row.values[0]) << "override of " << slot << ", slot " << row.slot;
        }
    }

    // An empty map and a null pointer both mean no overrides, so style 3 keeps its black
    // background.
    ZPColorOverrides empty;
    EXPECT_EQ(ZPPalette::paletteWithStyle(3, &empty)->backgroundColor(), black);
    EXPECT_EQ(ZPPalette::paletteWithStyle(3, nullptr)->backgroundColor(), black);
}

TEST(ZPPalette, EveryTextColourReadsOnEverySurfaceOfItsStyle)
{
    const char* texts[] = { "primaryTextColor", "secondaryTextColor", "tintColor", "paidTextColor", "destructiveColor" };
    // The highlight colour is a selected row's background.
    const char* surfaces[] = { "backgroundColor", "foregroundColor", "cellBackgroundColor", "navBarColor", "barTintColor", "highlightColor" };
    for (std::uint64_t style = 0; style < 4; ++style) {
        auto palette = ZPPalette::paletteWithStyle(style);
        ASSERT_TRUE(palette);
        // Five texts on six surfaces make 30 pairs for each style, so changing one surface colour
        // in a palette puts five ratios at stake.
        for (const char* text : texts)
            for (const char* surface : surfaces)
                EXPECT_GE(test::contrastRatio(*palette->colorNamed(text), *palette->colorNamed(surface)), 4.5) << "style " << style << ": " << text << " on " << surface;
        EXPECT_GE(test::contrastRatio(palette->getButtonTextColor(), palette->getButtonBackgoundColor()), 4.5) << "style " << style << ": the GET button";
        // The floating indicator's two lines.
        EXPECT_GE(test::contrastRatio(palette->tintColor(), palette->queueBackgroundColor()), 4.5) << "style " << style << ": the indicator's count";
        EXPECT_GE(test::contrastRatio(palette->secondaryTextColor(), palette->queueBackgroundColor()), 4.5) << "style " << style << ": the indicator's line";
    }
}
