// The release-notes screen: its rows from the application's own "Changelog" list, its header,
// "Done" only where it closes something, Escape, and its colours in the light and dark styles.

#include "DetailsTestSupport.h"

#include "support/app/AppTestSupport.h"

#include "shell/ZPTessaline.h"
#include "kit/theme/ZPPaletteManager.h"
#include "details/changelog/ChangelogViewController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

// Reads the release notes back from their table, closes the screen in several ways and changes the
// style while it is showing. The active style outlasts a single test, so the fixture sets style 0
// both before and after, even when the style test stops halfway. The content and style tests use a
// pushed screen, while the closing test builds its own window and presents the stack from
// closableNavigation. Bar items, dismissals and colours are awaited, as they may settle only after
// the call returns.
class Changelog : public ::testing::Test {
protected:
    void SetUp() override { test::activateStyleFromSettings(0); }
    void TearDown() override { test::activateStyleFromSettings(0); }
};

TEST_F(Changelog, ItListsTheApplicationsNotesUnderItsHeader)
{
    auto screen = std::make_shared<ChangelogViewController>();
    test::PushedScreen shown(screen);
    EXPECT_EQ(screen->title(), "Release Notes");
    auto table = screen->tableView();
    ASSERT_TRUE(table);
    ASSERT_GE(table->numberOfSections(), 1);
    // Counts only rows with a title; rows without one are passed over and need no detail text.
    long notes = 0;
    for (long section = 0; section < table->numberOfSections(); ++section) {
        for (long row = 0; row < table->numberOfRowsInSection(section); ++row) {
            // A row outside the visible part may have no cell, so each is scrolled into view
            // before its cell is asked for.
            table->scrollToRowAtIndexPath({ section, row }, ui::ScrollPosition::None, false);
            auto cell = table->cellForRowAtIndexPath({ section, row });
            ASSERT_TRUE(cell);
            if (!cell->textLabel()->text().empty()) {
                ++notes;
                EXPECT_FALSE(cell->detailTextLabel()->text().empty()) << "each note says what it is about";
            }
        }
    }
    // A lower bound, so that notes can be added to the list without changing this test.
    EXPECT_GE(notes, 3);
    EXPECT_EQ(screen->headerLabel()->text(), "Changelog");
    EXPECT_EQ(screen->headerImageView()->frame().size(), (ui::Size { 90, 90 }));
    EXPECT_EQ(screen->headerImageView()->cornerRadius(), 23);
    EXPECT_FALSE(screen->headerImageView()->image().isEmpty());
    EXPECT_EQ(screen->tableHeaderView()->frame().height, 178);
}

TEST_F(Changelog, DoneClosesOnlyThePresentedNotes)
{
    {
        // Pushed on another screen's stack: no "Done", and done() leaves the stack alone.
        auto root = std::make_shared<ui::ViewController>();
        test::PushedScreen shown(root);
        auto screen = std::make_shared<ChangelogViewController>();
        // The notes go on top of another screen, so a done() that popped the stack would show. As
        // the only screen they would leave nothing to pop, and the check would prove little.
        shown.navigation->pushViewController(screen, false);
        EXPECT_TRUE(screen->navigationItem().rightBarButtonItems.empty());
        screen->done();
        // Gives a pop that was only scheduled time to happen before the stack is looked at.
        ui::test::runFor(0.05);
        EXPECT_EQ(shown.navigation->topViewController(), screen);
    }
    // Closed from the keyboard on "Done" (reached with Tab, then Return or Space), by a click on
    // "Done", and by Escape.
    enum class Way { DoneReturn, DoneSpace, DoneClicked, EscapePressed };
    // Every way ends with the notes closed, so each round builds its own screen, root and window.
    for (const Way way : { Way::DoneReturn, Way::DoneSpace, Way::DoneClicked, Way::EscapePressed }) {
        // The trace prints the way as a number: 0 is DoneReturn, 1 DoneSpace, 2 DoneClicked and 3
        // EscapePressed.
        SCOPED_TRACE(int(way));
        auto screen = std::make_shared<ChangelogViewController>();
        auto root = std::make_shared<ui::ViewController>();
        auto window = std::make_shared<ui::Window>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        auto stack = ZPTessaline::closableNavigation(screen);
        root->presentViewController(stack, false);
        // "Done" depends on the screen being presented, so the test waits for it before a branch
        // below looks for the button.
        ASSERT_TRUE(ui::test::runUntil([&] { return test::titles(screen->navigationItem().rightBarButtonItems) == std::vector<std::string> { "Done" }; }));
        EXPECT_EQ(test::titles(screen->navigationItem().rightBarButtonItems), std::vector<std::string> { "Done" });
        switch (way) {
        case Way::DoneReturn:
        case Way::DoneSpace: {
            auto done = test::barButton(*stack, "Done");
            ASSERT_TRUE(done);
            // How many stops come before "Done" is left open: Tab is pressed until the button has
            // the focus, and not at all if it has it already. The limit of 40 ends the loop when
            // the focus never gets there, and the assertion below then fails.
            for (int tab = 0; tab < 40 && ui::test::focusedView(*screen->view()) != done.get(); ++tab)
                ui::test::pressKey(*screen->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
            ASSERT_EQ(ui::test::focusedView(*screen->view()), done.get()) << "Tab never reaches \"Done\"";
            // Both keyboard ways share the walk to the button and differ only in this last key.
            ui::test::pressKey(*screen->view(), ui::KeyPress::withKey(way == Way::DoneReturn ? ui::KeyPress::Key::Enter : ui::KeyPress::Key::Space));
            break;
        }
        case Way::DoneClicked: {
            auto done = test::barButton(*stack, "Done");
            ASSERT_TRUE(done);
            ui::test::tap(*done);
            break;
        }
        case Way::EscapePressed:
            // Escape is pressed without moving the focus first, so it has to work from wherever
            // the focus starts.
            ui::test::pressKey(*screen->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
            break;
        }
        EXPECT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); }));
        window->setRootViewController(nullptr);
    }
}

TEST_F(Changelog, TheLightStyleIsGreyWithWhiteCellsAndDarkOnesDropTheOverrides)
{
    auto screen = std::make_shared<ChangelogViewController>();
    test::PushedScreen shown(screen);
    // The second 0 matters: after style 3 has dropped the light overrides, going back must bring
    // them in again on the same screen.
    for (std::uint64_t style : { 0u, 3u, 0u }) {
        SCOPED_TRACE(style);
        test::activateStyleFromSettings(style);
        // The wait covers the palette and the table together, because a new palette may be there
        // while the table still has its old background.
        ASSERT_TRUE(ui::test::runUntil([&] {
            auto shownPalette = screen->palette();
            // Style 0 is compared with the screen's own grey, any other style with the background
            // of the manager's palette for that number.
            const auto expected = style == 0 ? ui::Color::rgb(0.94, 0.94, 0.96) : ZPPaletteManager::paletteForStyle(style)->backgroundColor();
            return shownPalette && test::nearlyEqual(shownPalette->backgroundColor(), expected)
                && test::nearlyEqual(screen->tableView()->backgroundColor(), shownPalette->backgroundColor());
        }));
        // Read again after the wait, so the checks below use the palette that belongs to the
        // current style.
        auto palette = screen->palette();
        ASSERT_TRUE(palette);
        if (style == 0) {
            EXPECT_TRUE(test::nearlyEqual(palette->backgroundColor(), ui::Color::rgb(0.94, 0.94, 0.96)));
            EXPECT_TRUE(test::nearlyEqual(palette->cellBackgroundColor(), ui::Color::whiteColor()));
        } else {
            EXPECT_TRUE(test::nearlyEqual(palette->backgroundColor(), ZPPaletteManager::paletteForStyle(style)->backgroundColor()));
        }
        EXPECT_TRUE(test::nearlyEqual(screen->tableView()->backgroundColor(), palette->backgroundColor()));
        EXPECT_TRUE(test::nearlyEqual(screen->headerLabel()->textColor(), palette->primaryTextColor()));
        // The cell is fetched after the switch in each round, so its colour is checked against the
        // style now showing.
        auto cell = screen->tableView()->cellForRowAtIndexPath({ 0, 1 });
        ASSERT_TRUE(cell);
        EXPECT_TRUE(test::nearlyEqual(cell->backgroundColor(), palette->cellBackgroundColor()));
        // The file name holds the style number, so the first and third rounds both use
        // "changelog-style-0.png".
        EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "changelog-style-" + std::to_string(style) + ".png"));
    }
}

} // namespace
