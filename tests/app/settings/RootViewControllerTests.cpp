/*
 * Drives RootViewController with dictionaries built in memory and checks what its table shows,
 * what a click runs and what a switch stores. Rows refer to behaviour by name, and a screen
 * answers to the names it has registered, so the tests look at both the names that resolve and
 * those that must stay plain text. The fixture clears the shared preferences and the global
 * authentication evaluator before each test, since both outlive a single screen. Each screen is
 * then put in a window, clicked or tapped, and read back through its cells. Rows can be rebuilt by
 * a change, so switches are looked up again before their state is checked.
 */
#include "support/app/AppTestSupport.h"

#include "SettingsTestSupport.h"
#include "kit/containers/RootViewController.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/OwnerAuthentication.h"
#include "platform/ui/Alert.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tessaline;
using namespace tessaline::ui;
namespace support = tessaline::test;
namespace harness = tessaline::ui::test;

namespace {

// Gives the braces in the case tables a definite type, so a row can be written inline and then
// wrapped in a Value without spelling out Dictionary at each use.
Dictionary row(std::initializer_list<std::pair<const std::string, Value>> entries)
{
    return Dictionary(entries);
}

// A screen that offers rows a few names, and has a method rows must not reach.
class Screen : public RootViewController {
public:
    std::vector<std::string> ran;
    // Set by deleteEverything alone. The tests check it after showing and after clicking a row
    // that carries that name, so a lookup that reached unregistered methods would be caught even
    // if the text looked right.
    bool secretRan = false;

    // The callbacks capture this and append to ran, which lets a test compare both which
    // operations ran and in what order. They must not be kept beyond the life of the screen.
    explicit Screen(Dictionary data)
        : RootViewController(std::move(data))
    {
        registerDisplayValue("accountName", [] { return std::optional<std::string>("alice"); });
        registerOperation("openDetail", [this] { ran.push_back("openDetail"); });
        registerOperation("runAction", [this] { ran.push_back("runAction"); });
        registerOperation("afterChange", [this] { ran.push_back("afterChange"); });
        // A switch operation receives the control itself. The entry records isOn() at the time of
        // the call, so "switched on" shows that the switch had already turned over when the
        // operation ran.
        registerSwitchOperation("switched", [this](Switch& control) { ran.push_back(control.isOn() ? "switched on" : "switched off"); });
    }
    // An ordinary method of the screen: a row naming it is only text.
    std::string deleteEverything()
    {
        secretRan = true;
        return "gone";
    }
};

// Puts all rows in one section, so row n of the argument is found at index path { 0, n }.
Dictionary sections(std::vector<Value> rows)
{
    return Dictionary { { "title", "Fixture" }, { "sections", Array { Value(Dictionary { { "rows", Array(rows.begin(), rows.end()) } }) } } };
}

// Both the preferences and the evaluator are process-wide, so a test that skipped this fixture
// would see whatever the test before it had left.
class RootScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        for (const char* key : { "FixtureKey", "TrueDarkMode", "DarkMode", "AuthenticationForPackagesManagementTasks" })
            preferences.setValue(key, false);
        // A null evaluator means that nobody can be asked, which is the state the "cannot
        // evaluate" case needs.
        OwnerAuthentication::setEvaluator(nullptr);
    }
    // An evaluator installed by a test may hold references to that test's locals. Clearing it here
    // also covers a test that ended early on a failed ASSERT.
    void TearDown() override { OwnerAuthentication::setEvaluator(nullptr); }
};

} // namespace

TEST_F(RootScreen, DisplayTextsResolveOnlyRegisteredNames)
{
    struct Case {
        const char* name;
        Dictionary row;
        std::string title;
        std::string detail;
    };
    // A registered name is replaced by its value and any other text is shown as it stands:
    // "accountName" becomes "alice" while "deleteEverything" is printed literally. Header and
    // footer rows use the detail label and leave the title empty, and when both keys are present
    // the header wins.
    const std::vector<Case> cases = {
        { "registered display value", row({ { "title", "accountName" } }), "alice", "" },
        { "method the screen did not register", row({ { "title", "deleteEverything" } }), "deleteEverything", "" },
        { "plain text with subtitle", row({ { "title", "Name" }, { "subtitle", "accountName" } }), "Name", "alice" },
        { "header and footer: a header row", row({ { "header", "Top" }, { "footer", "Bottom" } }), "", "Top" },
        { "footer row", row({ { "footer", "accountName" } }), "", "alice" },
    };
    for (const auto& c : cases) {
        auto screen = std::make_shared<Screen>(sections({ Value(c.row) }));
        support::ScreenWindow stage(screen);
        auto cell = screen->tableView()->cellForRowAtIndexPath({ 0, 0 });
        ASSERT_TRUE(cell) << c.name;
        EXPECT_EQ(cell->textLabel()->text(), c.title) << c.name;
        EXPECT_EQ(cell->detailTextLabel()->text(), c.detail) << c.name;
        EXPECT_FALSE(screen->secretRan) << c.name;
        EXPECT_EQ(screen->title(), "Fixture");
    }
}

TEST_F(RootScreen, SelectionRunsTheDetailBeforeTheActionAndOnlyRegisteredNames)
{
    struct Case {
        const char* name;
        Dictionary row;
        std::vector<std::string> ran;
    };
    // A row with both keys runs its detail and leaves the action alone, hence one entry and not
    // two. The last case keeps the two registries apart: "accountName" is registered, but as a
    // display value, so it cannot be run as an action.
    const std::vector<Case> cases = {
        { "detail and action", row({ { "title", "x" }, { "detail", "openDetail" }, { "action", "runAction" } }), { "openDetail" } },
        { "action", row({ { "title", "x" }, { "action", "runAction" } }), { "runAction" } },
        { "unregistered method", row({ { "title", "x" }, { "action", "deleteEverything" } }), {} },
        { "display value is no operation", row({ { "title", "x" }, { "action", "accountName" } }), {} },
    };
    for (const auto& c : cases) {
        auto screen = std::make_shared<Screen>(sections({ Value(c.row) }));
        support::ScreenWindow stage(screen);
        ASSERT_TRUE(tessaline::test::clickRow(*screen->tableView(), { 0, 0 }));
        EXPECT_EQ(screen->ran, c.ran) << c.name;
        EXPECT_FALSE(screen->secretRan) << c.name;
        // The screen still remembers the row after the table has dropped its selection, so the two
        // must be checked separately.
        EXPECT_EQ(screen->lastSelectedIndexPath(), (IndexPath { 0, 0 })) << c.name;
        EXPECT_FALSE(screen->tableView()->indexPathForSelectedRow()) << c.name << ": deselected again";
    }
}

TEST_F(RootScreen, SwitchChangeWritesItsKeysInOrderThenReloadsAndCallsBack)
{
    // The first row carries every side effect at once: its own key, a key to switch off, a key to
    // store inverted, a section reload and a callback. The other two have no prefsKey, which
    // separates a switch that does nothing from one that runs an operation.
    auto screen = std::make_shared<Screen>(sections({ Value(row({ { "title", "Fixture switch" }, { "control", "switch" }, { "prefsKey", "FixtureKey" },
        { "disablesKeys", Array { "TrueDarkMode" } }, { "invertedAdditionalKeys", Array { "DarkMode" } }, { "requiresReloadSection", true },
        { "callback", "afterChange" } })),
        Value(row({ { "title", "No key, no action" }, { "control", "switch" } })),
        Value(row({ { "title", "Switch action" }, { "control", "switch" }, { "action", "switched" } })) }));
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    // SetUp left this key false. It has to start true, or the check that "disablesKeys" turned it
    // off would pass without any write.
    preferences.setValue("TrueDarkMode", true);
    support::ScreenWindow stage(screen);

    auto toggle = support::findSubview<Switch>(screen->tableView()->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isOn());
    harness::tap(*toggle);
    EXPECT_TRUE(preferences.objectForKey("FixtureKey").isBool());
    EXPECT_TRUE(preferences.boolForKey("FixtureKey"));
    EXPECT_FALSE(preferences.boolForKey("TrueDarkMode"));
    // DarkMode was already the boolean false, so its value alone would not show that anything was
    // written. The change of type to integer does: FixtureKey became true, and its inverse is
    // stored as 0.
    EXPECT_TRUE(preferences.objectForKey("DarkMode").isInteger()) << "the inverted keys are stored as 0 or 1";
    EXPECT_EQ(preferences.integerForKey("DarkMode"), 0);
    EXPECT_EQ(screen->ran, std::vector<std::string> { "afterChange" });
    // The row was rebuilt from the stored value.
    auto rebuilt = support::findSubview<Switch>(screen->tableView()->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(rebuilt->isOn());

    // The whole dictionary is compared, so a stray write under any key would show, not just one
    // under the keys used here.
    const auto before = preferences.dictionary();
    auto inert = support::findSubview<Switch>(screen->tableView()->cellForRowAtIndexPath({ 0, 1 }));
    ASSERT_TRUE(inert);
    harness::tap(*inert);
    EXPECT_EQ(preferences.dictionary(), before) << "a switch without key or action changes nothing";

    auto action = support::findSubview<Switch>(screen->tableView()->cellForRowAtIndexPath({ 0, 2 }));
    ASSERT_TRUE(action);
    harness::tap(*action);
    // The log already holds "afterChange" from the first row, so the newest entry is the one to
    // look at.
    EXPECT_EQ(screen->ran.back(), "switched on");
}

TEST_F(RootScreen, ProtectedSwitchChangesOnlyAfterAuthentication)
{
    struct Case {
        const char* name;
        std::optional<OwnerAuthenticationResult> answer; // nothing: no evaluator installed
        bool stored;
        bool alert;
    };
    const Case cases[] = {
        { "authenticated", OwnerAuthenticationResult::Succeeded, true, false },
        { "refused", OwnerAuthenticationResult::Failed, false, false },
        { "cannot evaluate", std::nullopt, false, true },
    };
    for (const auto& c : cases) {
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // The "authenticated" case stores true in the shared preferences, so without this reset
        // the next case would start with the switch on.
        preferences.setValue("AuthenticationForPackagesManagementTasks", false);
        std::vector<std::string> reasons;
        // Shared and captured by value because the detached thread writes it and may still be
        // finishing when this iteration's locals are gone.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        if (c.answer) {
            // The closures take a plain copy of the result, so the thread does not reach back into
            // the case table.
            const auto answer = *c.answer;
            OwnerAuthentication::setEvaluator([&reasons, answer, answered](const std::string& reason, OwnerAuthentication::Completion done) {
                reasons.push_back(reason);
                // The answer arrives on another thread, as the platform's does.
                std::thread([done, answer, answered] {
                    // The flag goes up after done has returned. Once the wait below sees it, work
                    // that done queued is already in the queue, and runQueuedWork can drain it.
                    done(answer);
                    *answered = true;
                }).detach();
            });
        } else {
            OwnerAuthentication::setEvaluator(nullptr);
        }
        auto screen = std::make_shared<Screen>(sections({ Value(row({ { "title", "Protected" }, { "control", "switch" },
            { "prefsKey", "AuthenticationForPackagesManagementTasks" }, { "requiresAuthentication", true }, { "callback", "afterChange" } })) }));
        support::ScreenWindow stage(screen);
        auto toggle = support::findSubview<Switch>(screen->tableView()->cellForRowAtIndexPath({ 0, 0 }));
        ASSERT_TRUE(toggle) << c.name;
        harness::tap(*toggle);
        // The owner's answer has come (or the alert that none can be asked for), and what it
        // set off on the main queue has run.
        ASSERT_TRUE(harness::runUntil([&] { return c.answer ? answered->load() : stage.window->topPresentedViewController() != stage.navigation; }))
            << c.name;
        ASSERT_TRUE(support::runQueuedWork()) << c.name;

        EXPECT_EQ(preferences.boolForKey("AuthenticationForPackagesManagementTasks"), c.stored) << c.name;
        // The callback belongs to a change that was stored, so it must stay silent for a refusal
        // and when nobody can be asked.
        EXPECT_EQ(screen->ran.size(), c.stored ? 1u : 0u) << c.name;
        auto shown = support::findSubview<Switch>(screen->tableView()->cellForRowAtIndexPath({ 0, 0 }));
        ASSERT_TRUE(shown) << c.name;
        EXPECT_EQ(shown->isOn(), c.stored) << c.name << ": the switch shows what is stored";
        if (c.answer) {
            // Comparing the whole list also proves that the owner was asked exactly once for one
            // tap.
            EXPECT_EQ(reasons, std::vector<std::string> { RootViewController::kAuthenticationReason }) << c.name;
        }
        auto alert = std::dynamic_pointer_cast<AlertController>(stage.window->topPresentedViewController());
        // A refusal is silent, since the owner gave it. The alert is for the case in which the
        // question could not be put at all.
        EXPECT_EQ(bool(alert), c.alert) << c.name;
        if (alert) {
            EXPECT_EQ(alert->title(), "Tessaline Authentication");
            EXPECT_EQ(alert->message(),
                "Tessaline cannot ask for your password on this desktop.");
            ASSERT_EQ(alert->actions().size(), 1u);
            EXPECT_EQ(alert->actions()[0].title, "Close");
            EXPECT_EQ(alert->actions()[0].style, AlertActionStyle::Cancel);
        }
    }
}

TEST_F(RootScreen, AnExpandedPickerScrolledOffScreenCollapsesAndFinalises)
{
    class Recorder : public RootViewController {
    public:
        using RootViewController::RootViewController;
        std::vector<std::string> finals;
        void pickerCellDidFinalizeSelection(ZPUIPickerCell&, long, const std::string& value) override { finals.push_back(value); }
    };
    // The initial value is matched by position: "g" is the second value, so the closed row shows
    // the second title, "Green".
    std::vector<Value> rows { Value(row({ { "title", "Colour" }, { "cellType", "picker" }, { "titles", Array { "Red", "Green" } },
        { "values", Array { "r", "g" } }, { "initialValue", "g" } })) };
    // Forty further rows make the table long enough to scroll the picker out of view.
    for (int filler = 0; filler < 40; ++filler)
        rows.push_back(Value(row({ { "title", "Filler " + std::to_string(filler) } })));
    auto screen = std::make_shared<Recorder>(sections(rows));
    support::ScreenWindow stage(screen);
    auto table = screen->tableView();
    auto picker = std::dynamic_pointer_cast<ZPUIPickerCell>(table->cellForRowAtIndexPath({ 0, 0 }));
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->detailTextLabel()->text(), "Green");
    ASSERT_TRUE(tessaline::test::clickRow(*table, { 0, 0 }));
    EXPECT_TRUE(picker->isExpanded());
    EXPECT_EQ(table->rectForRowAtIndexPath({ 0, 0 }).height, 260);
    // The open picker is 260 high and comes first, so an offset of 1200 leaves it well above the
    // visible part. The cell is still held by picker, which lets its state be read afterwards.
    table->setContentOffset({ 0, 1200 });
    EXPECT_FALSE(picker->isExpanded());
    // Leaving the screen counts as closing the wheel: the value is reported once, although it was
    // never turned away from "g".
    EXPECT_EQ(screen->finals, std::vector<std::string> { "g" });
}
