#include "platform/DisplayText.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessaline;

TEST(DisplayText, ControlDirectionAndInvisibleCharactersAreWrittenOut)
{
    struct Row {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Row rows[] = {
        { "plain text stays", "Setting up tweak (1.0) ...", "Setting up tweak (1.0) ..." },
        { "line feeds and tabs stay", "a\n\tb\n", "a\n\tb\n" },
        { "letters of other scripts stay", "caf\u00e9 \u05e9\u05dc\u05d5\u05dd \U0001F600", "caf\u00e9 \u05e9\u05dc\u05d5\u05dd \U0001F600" },
        { "joiners inside emoji and words stay", "\U0001F468\u200D\U0001F469 \u0645\u200C\u0649", "\U0001F468\u200D\U0001F469 \u0645\u200C\u0649" },
        { "a screen clear and a window title", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07" },
        { "a carriage return that would overwrite the line", "Done\rFailed", "Done\\x0dFailed" },
        { "backspace, form feed, vertical tab, NUL", std::string("a\bb\fc\vd\0e", 9), "a\\x08b\\x0cc\\x0bd\\x00e" },
        { "DEL", "a\x7f", "a\\x7f" },
        { "a C1 control sequence introducer", "\xc2\x9b" "2J", "<U+009B>2J" },
        { "next line", "a\xc2\x85" "b", "a<U+0085>b" },
        { "a right-to-left override turning exe into png", "\u202Egnp.exe", "<U+202E>gnp.exe" },
        { "every embedding and override", "\u202A\u202B\u202C\u202D\u202E", "<U+202A><U+202B><U+202C><U+202D><U+202E>" },
        { "isolates", "\u2066\u2067\u2068\u2069", "<U+2066><U+2067><U+2068><U+2069>" },
        { "marks", "\u200E\u200F\u061C", "<U+200E><U+200F><U+061C>" },
        { "line and paragraph separators", "a\u2028b\u2029c", "a<U+2028>b<U+2029>c" },
        { "invisible characters", "\u200B\u2060\u2064\uFEFF\u00AD\u180E\uFFF9", "<U+200B><U+2060><U+2064><U+FEFF><U+00AD><U+180E><U+FFF9>" },
        { "tag characters", "ok\U000E0041\U000E007F", "ok<U+E0041><U+E007F>" },
        { "shaping and digit-shape controls", "a\u206Ab\u206F", "a<U+206A>b<U+206F>" },
        { "shorthand and musical format controls", "a\U0001BCA0b\U0001D173", "a<U+1BCA0>b<U+1D173>" },
        { "bytes that are not UTF-8", "a\xff\xfe" "b", "a\\xff\\xfeb" },
        { "a cut-off sequence", "a\xe2\x80", "a\\xe2\\x80" },
        { "an overlong slash", "\xc0\xaf", "\\xc0\\xaf" },
        { "an encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80" },
        { "past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80" },
        { "empty", "", "" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(escapedForDisplay(row.text), row.shown) << row.name;
        EXPECT_EQ(needsEscapingForDisplay(row.text), row.shown != row.text) << row.name;
        // What is shown needs nothing more: escaping twice changes nothing.
        EXPECT_EQ(escapedForDisplay(row.shown), row.shown) << row.name;
    }
}

TEST(DisplayText, LabelsEndALineAtACarriageReturnAndWriteOutTheRest)
{
    struct Row {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Row rows[] = {
        { "a name stays", "Snowboard", "Snowboard" },
        { "right-to-left names stay", "\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD", "\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD" },
        { "line ends of a web service", "first\r\nsecond\r\n", "first\nsecond\n" },
        { "a carriage return alone ends the line too", "Done\rFailed\r", "Done\nFailed\n" },
        { "two before a line feed: two line ends", "a\r\r\nb", "a\n\nb" },
        { "an override in a name", "Hostile \u202Ekcart\r\n", "Hostile <U+202E>kcart\n" },
        { "a terminal's escape", "\x1b[2Jtitle\x07", "\\x1b[2Jtitle\\x07" },
        { "zero width spaces stay: a label breaks lines there", "\u200BWide\u200Bword\u200B", "\u200BWide\u200Bword\u200B" },
        { "the rest around them is written out", "\u202E\u200B\u2066\r\u200B\xff", "<U+202E>\u200B<U+2066>\n\u200B\\xff" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(escapedForLabel(row.text), row.shown) << row.name;
        EXPECT_EQ(escapedForLabel(row.shown), row.shown) << row.name;
    }
}
