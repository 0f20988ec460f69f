/*
 * Puts controllers, bars, alerts and plain views into a live window and checks what is on screen,
 * what holds the keyboard and in which order callbacks arrive. Most tests build a controller tree,
 * hand it to Shown so that it has a visible window, and then send input through the test harness:
 * taps, long presses, key presses. Effects that end on a later turn of the event loop are awaited
 * with runUntil; what a call must have done by the time it returns is checked straight after it.
 * Recorder writes life cycle calls into a journal owned by the test, which clears it between steps
 * so that a comparison covers one step alone. The application object and its forced appearance are
 * shared by the tests, so a test that changes them must set them back.
 */
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/Harness.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

// Records its life cycle into a shared journal.
class Recorder : public ViewController {
public:
    // The title is set from m_name because the parameter has already been moved from. The
    // navigation test reads that title back from the bar.
    Recorder(std::string name, std::vector<std::string>& journal) : m_name(std::move(name)), m_journal(journal) { setTitle(m_name); }
    // An entry is the name, a dot and the event, such as "A.didLoad", so two recorders can share
    // one journal and their relative order stays visible.
    void viewDidLoad() override { m_journal.push_back(m_name + ".didLoad"); }
    // The animated flag is not recorded: animated and immediate transitions leave the same
    // entries, and only their timing differs.
    void viewWillAppear(bool) override { m_journal.push_back(m_name + ".willAppear"); }
    void viewDidAppear(bool) override { m_journal.push_back(m_name + ".didAppear"); }
    void viewWillDisappear(bool) override { m_journal.push_back(m_name + ".willDisappear"); }
    void viewDidDisappear(bool) override { m_journal.push_back(m_name + ".didDisappear"); }

private:
    std::string m_name;
    // A reference, not a copy: the journal must outlive the recorder. The tests declare it first,
    // so it is destroyed last.
    std::vector<std::string>& m_journal;
};

// Owns the window for the length of a test. The root goes in before the window is shown, so the
// root's first appearance is already recorded when the constructor returns; the navigation test
// relies on this.
struct Shown {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    explicit Shown(std::shared_ptr<ViewController> root)
    {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
};

} // namespace

// One shared list takes the three events, so the comparison checks their order as well as their
// number: a tap gives down and upInside, a release outside gives down and upOutside.
TEST(Views, ButtonSendsTouchEventsAsAFingerWould)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto button = std::make_shared<Button>();
    button->setFrame({ 20, 100, 120, 44 });
    button->setTitle("Get");
    root->view()->addSubview(button);
    std::vector<std::string> events;
    button->addTarget(ControlEvent::TouchDown, [&] { events.push_back("down"); });
    button->addTarget(ControlEvent::TouchUpInside, [&] { events.push_back("upInside"); });
    button->addTarget(ControlEvent::TouchUpOutside, [&] { events.push_back("upOutside"); });

    test::tap(*button);
    test::pressAndReleaseOutside(*button);
    EXPECT_EQ(events, (std::vector<std::string> { "down", "upInside", "down", "upOutside" }));

    // The list is emptied after disabling, so whatever it holds afterwards can only come from the
    // tap on the disabled button.
    button->setEnabled(false);
    events.clear();
    test::tap(*button);
    EXPECT_TRUE(events.empty()) << "a disabled button sends nothing";
}

// Separates a view's own hidden flag from its real visibility, which also depends on its ancestors
// and on being attached to a window.
TEST(Views, TagsHiddenAndVisibility)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto outer = std::make_shared<View>(Rect { 0, 0, 100, 100 });
    auto inner = std::make_shared<Label>();
    inner->setTag(7);
    outer->addSubview(inner);
    root->view()->addSubview(outer);
    EXPECT_EQ(root->view()->viewWithTag(7), inner);
    // A tag that no view carries gives null, not the nearest view or the root.
    EXPECT_EQ(root->view()->viewWithTag(8), nullptr);
    EXPECT_TRUE(inner->isVisibleOnScreen());
    outer->setHidden(true);
    EXPECT_FALSE(inner->isHidden());
    EXPECT_FALSE(inner->isVisibleOnScreen()) << "a hidden ancestor hides the view";
    // The ancestor is shown again first, so that the label's invisibility below can only come from
    // its removal. The test's own pointer keeps the label alive once it has no superview.
    outer->setHidden(false);
    inner->removeFromSuperview();
    EXPECT_EQ(inner->superview(), nullptr);
    EXPECT_FALSE(inner->isVisibleOnScreen());
    EXPECT_TRUE(outer->subviews().empty());
}

// The recognizer's callback stores each state it reports, so the list shows both that the press
// was recognised and that release ended it once.
TEST(Views, LongPressBeginsAfterItsDurationAndEndsOnRelease)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto label = std::make_shared<Label>();
    label->setFrame({ 10, 200, 200, 40 });
    // Set explicitly so that the result does not depend on whether a label takes touches by
    // default.
    label->setUserInteractionEnabled(true);
    root->view()->addSubview(label);
    std::vector<GestureState> states;
    auto press = std::make_shared<LongPressGestureRecognizer>([&](GestureRecognizer& r) { states.push_back(r.state()); });
    press->setMinimumPressDuration(0.2);
    label->addGestureRecognizer(press);

    // The limit is 0.2 s. A press of 0.05 s stays well under it and 0.6 s is three times as long,
    // which leaves room for a slow event loop.
    test::longPress(*label, 0.05);
    EXPECT_TRUE(states.empty()) << "a short press is no long press";
    test::longPress(*label, 0.6);
    EXPECT_EQ(states, (std::vector<GestureState> { GestureState::Began, GestureState::Ended }));
}

// Checks a push and a pop in two halves: what the call does at once, and what follows when the
// slide has ended.
TEST(Navigation, PushAndPopRunTheLifeCycleInOrder)
{
    std::vector<std::string> journal;
    auto first = std::make_shared<Recorder>("A", journal);
    auto navigation = NavigationController::withRoot(first);
    Shown shown(navigation);
    EXPECT_EQ(journal, (std::vector<std::string> { "A.didLoad", "A.willAppear", "A.didAppear" }));
    EXPECT_EQ(first->navigationController(), navigation);
    EXPECT_EQ(navigation->navigationBar()->titleText(), "A");

    journal.clear();
    auto second = std::make_shared<Recorder>("B", journal);
    navigation->pushViewController(second, true);
    // The push returns with three entries written. The new view is loaded before the old screen is
    // told that it will leave, and neither "did" event has come, because the slide is still
    // running.
    EXPECT_EQ(journal, (std::vector<std::string> { "B.didLoad", "A.willDisappear", "B.willAppear" }));
    // Three entries at once plus two after the slide make five. This is an assertion that stops
    // the test, since the next lines index entries 3 and 4.
    ASSERT_TRUE(test::runUntil([&] { return journal.size() == 5; }));
    EXPECT_EQ(journal[3], "A.didDisappear");
    EXPECT_EQ(journal[4], "B.didAppear");
    EXPECT_EQ(navigation->navigationBar()->titleText(), "B");
    ASSERT_TRUE(navigation->navigationBar()->backButton());
    EXPECT_TRUE(first->view()->superview() == nullptr) << "only the top screen's view is in the stack";

    journal.clear();
    test::tap(*navigation->navigationBar()->backButton());
    ASSERT_TRUE(test::runUntil([&] { return journal.size() == 4; }));
    // Four entries, not five: A's view was loaded when it was first shown and is kept, so coming
    // back does not load it again.
    EXPECT_EQ(journal, (std::vector<std::string> { "B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear" }));
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
    // The test still holds the popped screen, so this checks that its link to the stack was cut,
    // not merely that the screen was destroyed.
    EXPECT_EQ(second->navigationController(), nullptr);
}

// Starts a pop while the push animation is under way. The end of the first slide must not take
// away the view that the second slide has just brought back.
TEST(Navigation, BackPressedDuringThePushSlideLeavesTheFirstScreenShown)
{
    std::vector<std::string> journal;
    auto first = std::make_shared<Recorder>("A", journal);
    auto navigation = NavigationController::withRoot(first);
    Shown shown(navigation);
    navigation->pushViewController(std::make_shared<Recorder>("B", journal), true);
    // Back before the slide is over.
    ASSERT_TRUE(navigation->navigationBar()->backButton());
    // Cleared after the push has begun, so the entries that follow may belong to the end of the
    // push or to the pop. That is why the test looks for two events instead of comparing the whole
    // list.
    journal.clear();
    test::tap(*navigation->navigationBar()->backButton());
    // Both slides have ended once the second screen has gone and the first has come back.
    const auto seen = [&](const std::string& event) { return std::find(journal.begin(), journal.end(), event) != journal.end(); };
    ASSERT_TRUE(test::runUntil([&] { return seen("B.didDisappear") && seen("A.didAppear"); })) << testing::PrintToString(journal);
    EXPECT_EQ(navigation->topViewController(), first);
    // The superview is checked as well as the top controller: the stack could name the right
    // screen while its view had been removed by the late end of the push.
    EXPECT_TRUE(first->view()->superview() != nullptr);
    EXPECT_TRUE(first->view()->isVisibleOnScreen());
}

// A tab change has no slide to wait for: the callback, the selection and the full journal are
// compared as soon as the tap returns.
TEST(Navigation, TabBarSelectionSwapsTheVisibleScreen)
{
    std::vector<std::string> journal;
    auto tabs = std::make_shared<TabBarController>();
    auto a = std::make_shared<Recorder>("A", journal);
    auto b = std::make_shared<Recorder>("B", journal);
    b->tabBarItem().badgeValue = "3";
    tabs->setViewControllers({ a, b });
    Shown shown(tabs);
    journal.clear();
    // 99 is no valid index for two tabs, so a callback that never ran cannot pass for a choice.
    size_t picked = 99;
    tabs->didSelect = [&](size_t index) { picked = index; };
    // Must stop the test on failure, because the tap below takes the button at index 1.
    ASSERT_EQ(tabs->tabBar()->itemButtons().size(), 2u);
    test::tap(*tabs->tabBar()->itemButtons()[1]);
    EXPECT_EQ(picked, 1u);
    EXPECT_EQ(tabs->selectedViewController(), b);
    // B is loaded only when it is first chosen, and after A was told that it will leave. A push
    // does it the other way round and loads the new screen first.
    EXPECT_EQ(journal, (std::vector<std::string> { "A.willDisappear", "B.didLoad", "B.willAppear", "A.didDisappear", "B.didAppear" }));
    EXPECT_TRUE(b->view()->isVisibleOnScreen());
    EXPECT_FALSE(a->view()->isVisibleOnScreen());
    EXPECT_EQ(a->tabBarController(), tabs);
}

// The completion must see the finished state, so the visibility and the presenter's link are read
// inside it and not after the wait, when they could have changed since.
TEST(Presentation, DismissalCompletesAfterThePresentedScreenHasGone)
{
    std::vector<std::string> journal;
    auto root = std::make_shared<Recorder>("Root", journal);
    Shown shown(root);
    auto card = std::make_shared<Recorder>("Card", journal);
    card->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
    bool presented = false;
    root->presentViewController(card, true, [&] { presented = true; });
    ASSERT_TRUE(test::runUntil([&] { return presented; }));
    EXPECT_EQ(root->presentedViewController(), card);
    EXPECT_EQ(card->presentingViewController(), root);
    EXPECT_TRUE(card->view()->isVisibleOnScreen());

    journal.clear();
    // Starts at the failing value, so only a completion that really found the screen gone can turn
    // it to false.
    bool stillShownInCompletion = true;
    bool done = false;
    card->dismissViewControllerAnimated(true, [&] {
        stillShownInCompletion = card->view()->isVisibleOnScreen() || root->presentedViewController() != nullptr;
        done = true;
    });
    EXPECT_FALSE(done) << "an animated dismissal completes later";
    ASSERT_TRUE(test::runUntil([&] { return done; }));
    EXPECT_FALSE(stillShownInCompletion);
    // The presenter shares this journal. With this style it was never covered, so it gets no
    // appearance events and only the card's two entries remain.
    EXPECT_EQ(journal, (std::vector<std::string> { "Card.willDisappear", "Card.didDisappear" })) << "over full screen leaves the presenter on screen";
}

// The handler itself records whether the alert is still presented. A handler that ran earlier
// could not present something new without waiting behind the alert.
TEST(Presentation, AlertActionRunsItsHandlerAfterTheAlertIsDismissed)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto alert = AlertController::make("Title", "Message");
    bool handled = false;
    bool alertGoneWhenHandled = false;
    // Added first on purpose: the list moves the cancel action behind the others, so index 0,
    // tapped below, is "OK".
    alert->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
    alert->addAction({ "OK", AlertActionStyle::Default, [&](const AlertAction&) {
                          handled = true;
                          alertGoneWhenHandled = root->presentedViewController() == nullptr;
                      } });
    root->presentViewController(alert, false);
    ASSERT_EQ(alert->actions().front().title, "OK") << "cancel goes last";
    test::tap(*alert->buttonForAction(0));
    ASSERT_TRUE(test::runUntil([&] { return handled; }));
    EXPECT_TRUE(alertGoneWhenHandled);
}

// Follows one child through three style changes and tells apart when the new value can be read and
// when the change is reported.
TEST(Appearance, OverrideStyleReachesChildrenAndReportsChanges)
{
    struct Watcher : ViewController {
        int changes = 0;
        void traitCollectionDidChange(const TraitCollection&) override { ++changes; }
    };
    auto child = std::make_shared<Watcher>();
    auto navigation = NavigationController::withRoot(child);
    Shown shown(navigation);
    // Fixes the system style to light, so the dark override below is a change whatever the desktop
    // uses. Callbacks up to this point are taken as the baseline.
    Application::shared().setSystemAppearanceLight(true);
    const int before = child->changes;
    navigation->setOverrideUserInterfaceStyle(UserInterfaceStyle::Dark);
    // The value is right as soon as the override is set; the callback comes on a later turn.
    EXPECT_EQ(child->traitCollection().userInterfaceStyle, UserInterfaceStyle::Dark);
    EXPECT_EQ(child->changes, before) << "delivered on the next turn";
    ASSERT_TRUE(test::runUntil([&] { return child->changes == before + 1; }));
    // Without an override the child falls back to the system's light style, which counts as the
    // second change.
    navigation->setOverrideUserInterfaceStyle(UserInterfaceStyle::Unspecified);
    ASSERT_TRUE(test::runUntil([&] { return child->changes == before + 2; }));
    // The third change. Unlike an override, a system change has been reported by the time the call
    // returns, so no wait is needed before the count is compared.
    Application::shared().setSystemAppearanceLight(false);
    EXPECT_EQ(child->traitCollection().userInterfaceStyle, UserInterfaceStyle::Dark);
    EXPECT_EQ(child->changes, before + 3);
    // The application object outlives this test: left in place, the forced style would reach the
    // tests that run later.
    Application::shared().setSystemAppearanceLight(std::nullopt);
}

// Resizes the underlying widget directly, with no call to the window or the controllers, so the
// new layout has to come from the resize itself.
TEST(Window, ResizingLaysOutTheControllersAgain)
{
    auto tabs = std::make_shared<TabBarController>();
    auto screen = std::make_shared<ViewController>();
    auto navigation = NavigationController::withRoot(screen);
    tabs->setViewControllers({ navigation });
    Shown shown(tabs);
    EXPECT_EQ(shown.window->frame().size(), (Size { 390, 844 }));
    EXPECT_EQ(tabs->tabBar()->frame().maxY(), 844);
    // As when the user drags the window's corner.
    shown.window->rootView()->widget()->resize(500, 700);
    // Checked with no turn of the loop in between: the layout is done within the resize. The tab
    // bar keeps its height and moves up, its top at 700 less that height.
    EXPECT_EQ(tabs->view()->frame().size(), (Size { 500, 700 }));
    EXPECT_EQ(tabs->tabBar()->frame(), (Rect { 0, 700 - TabBar::kHeight, 500, TabBar::kHeight }));
    EXPECT_EQ(navigation->navigationBar()->frame().width, 500);
    EXPECT_EQ(screen->view()->frame().width, 500);
    // The content starts below the status strip and the navigation bar, so its top in the window
    // is the sum of the two heights.
    EXPECT_EQ(screen->view()->frameInWindow().y, Window::kStatusBarHeight + NavigationBar::kHeight);
}

TEST(Window, ThePersonsPlaceSurvivesResizesAndTheGeometryComesBack)
{
    QTemporaryDir folder;
    const std::string geometryFile = folder.filePath("WindowGeometry").toStdString();
    auto tabs = std::make_shared<TabBarController>();
    tabs->setViewControllers({ std::make_shared<ViewController>() });
    auto window = std::make_shared<Window>();
    // The file does not exist yet, so there is nothing to restore. The call also tells the window
    // where to save: saveGeometry below takes no path.
    window->restoreGeometry(geometryFile);
    window->setRootViewController(tabs);
    window->makeKeyAndVisible();
    EXPECT_EQ(window->minimumSize(), (Size { Window::kMinimumWidth, Window::kMinimumHeight }));
    QWidget* widget = window->rootView()->widget();
    // Moved by the person, then resized: the resize lays the screens out and leaves the place.
    widget->move(140, 60);
    // The position is read back instead of assuming 140, 60, because a window system may place the
    // window slightly differently.
    const QPoint placed = widget->pos();
    widget->resize(700, 600);
    // The window system answers a resize on later turns of the loop: time for an answer that
    // would move the window.
    test::runFor(0.02);
    EXPECT_EQ(widget->pos(), placed) << "a resize sent the window back to the corner";
    EXPECT_EQ(tabs->view()->frame().size(), (Size { 700, 600 }));
    // Both sides are far below the minimum. The window must stop at its limits instead of taking
    // the requested 100 by 100.
    widget->resize(100, 100);
    EXPECT_GE(widget->width(), int(Window::kMinimumWidth));
    EXPECT_GE(widget->height(), int(Window::kMinimumHeight));

    // A size not used before in this test, so finding it again proves that the last size was saved
    // and not an earlier one.
    widget->resize(720, 610);
    ASSERT_TRUE(window->saveGeometry());
    auto next = std::make_shared<Window>();
    // The second window is never shown; its size must be in place as soon as the geometry is
    // restored.
    next->restoreGeometry(geometryFile);
    EXPECT_EQ(next->rootView()->widget()->size(), QSize(720, 610)) << "the size the person left comes back";
}

// The label exists, but it is empty and off screen. The strip's height still counts in the layout,
// as the resize test shows.
TEST(Window, NoPhoneClockInTheStatusStrip)
{
    Shown shown(std::make_shared<ViewController>());
    EXPECT_TRUE(shown.window->statusBarLabel()->text().empty());
    EXPECT_FALSE(shown.window->statusBarLabel()->isVisibleOnScreen());
}

// A presenter shows one screen at a time. A second request is neither dropped nor stacked on top:
// it is counted as pending, and its completion runs only once it is really shown.
TEST(Presentation, ARequestWhileAScreenIsShownWaitsForIt)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto first = std::make_shared<ViewController>();
    auto second = std::make_shared<ViewController>();
    bool secondShown = false;
    root->presentViewController(first, false);
    root->presentViewController(second, false, [&] { secondShown = true; });
    EXPECT_EQ(root->presentedViewController(), first);
    EXPECT_EQ(root->pendingPresentationCount(), 1u);
    EXPECT_FALSE(secondShown);
    // Nothing presents the second screen again: the end of this dismissal alone must start the
    // waiting request.
    first->dismissViewControllerAnimated(true);
    ASSERT_TRUE(test::runUntil([&] { return secondShown; }));
    EXPECT_EQ(root->presentedViewController(), second);
    EXPECT_TRUE(second->view()->isVisibleOnScreen());
    EXPECT_EQ(root->pendingPresentationCount(), 0u);
}

// Swaps the root while one screen is presented and another is waiting. Both have to move to the
// new root, or the shown screen would lose its presenter and the waiting one would never come.
TEST(Presentation, ANewRootCarriesWhatTheOldOnePresented)
{
    auto old = std::make_shared<ViewController>();
    Shown shown(old);
    auto sheet = NavigationController::withRoot(std::make_shared<ViewController>());
    auto waiting = std::make_shared<ViewController>();
    old->presentViewController(sheet, false);
    old->presentViewController(waiting, false);
    auto replacement = std::make_shared<ViewController>();
    shown.window->setRootViewController(replacement);
    EXPECT_EQ(replacement->presentedViewController(), sheet);
    EXPECT_EQ(sheet->presentingViewController(), replacement);
    EXPECT_FALSE(old->presentedViewController());
    EXPECT_TRUE(sheet->view()->isVisibleOnScreen()) << "the presented screen stays in the window";
    // Its own dismissal finds its presenter; the waiting request follows.
    bool dismissed = false;
    // Without animation, the dismissal completes and the waiting screen is presented before the
    // call returns, so both are checked at once.
    sheet->dismissViewControllerAnimated(false, [&] { dismissed = true; });
    EXPECT_TRUE(dismissed);
    EXPECT_EQ(replacement->presentedViewController(), waiting);
    // With no root at all, what was shown goes and its completions run.
    bool completed = false;
    waiting->dismissViewControllerAnimated(false);
    replacement->presentViewController(std::make_shared<ViewController>(), false);
    // This request waits behind the one above it. Its completion must run even though the root
    // goes away, so that a caller relying on it is not left hanging.
    replacement->presentViewController(std::make_shared<ViewController>(), false, [&] { completed = true; });
    shown.window->setRootViewController(nullptr);
    EXPECT_TRUE(completed);
}

// Runs a table of alerts, each answered by one key. The key is sent to the root's view and not to
// the alert, so the test also covers its way to the presented screen.
TEST(Keyboard, EscapeAndEnterAnswerTheAlertAsItsButtonsWould)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    struct Row {
        const char* name;
        std::vector<AlertAction> actions;
        KeyPress key;
        std::string expected; // the handler that runs; empty: the alert stays
    };
    std::string ran;
    auto action = [&](std::string title, AlertActionStyle style) {
        // The title is captured by value because the handler runs after this lambda has returned;
        // ran is shared by reference and outlives the rows.
        return AlertAction { title, style, [&ran, title](const AlertAction&) { ran = title; } };
    };
    const std::vector<Row> rows {
        { "Escape cancels", { action("OK", AlertActionStyle::Default), action("Cancel", AlertActionStyle::Cancel) }, KeyPress::withKey(KeyPress::Key::Escape), "Cancel" },
        { "Enter takes the plain button", { action("OK", AlertActionStyle::Default), action("Cancel", AlertActionStyle::Cancel) }, KeyPress::withKey(KeyPress::Key::Enter), "OK" },
        { "Enter on a lone button", { action("Close", AlertActionStyle::Cancel) }, KeyPress::withKey(KeyPress::Key::Enter), "Close" },
        { "Enter never guesses a destructive choice", { action("Delete", AlertActionStyle::Destructive), action("Cancel", AlertActionStyle::Cancel) },
            KeyPress::withKey(KeyPress::Key::Enter), "" },
        { "Escape without a cancel button", { action("A", AlertActionStyle::Default), action("B", AlertActionStyle::Default) }, KeyPress::withKey(KeyPress::Key::Escape), "" },
    };
    for (const auto& row : rows) {
        ran.clear();
        auto alert = AlertController::make("Title", "Message");
        for (const auto& each : row.actions)
            alert->addAction(each);
        root->presentViewController(alert, false);
        test::pressKey(*root->view(), row.key);
        // The result is ignored on purpose. Where no handler is expected, the wait is meant to run
        // out, after 0.4 s, to give a wrong handler time to show itself; otherwise it ends as soon
        // as one has run.
        test::runUntil([&] { return !ran.empty(); }, row.expected.empty() ? 0.4 : test::kFailSafeSeconds);
        EXPECT_EQ(ran, row.expected) << row.name;
        EXPECT_EQ(root->presentedViewController() != nullptr, row.expected.empty()) << row.name;
        // An alert that stayed must go before the next row, or that row's alert would only wait
        // behind it.
        if (root->presentedViewController())
            root->dismissViewControllerAnimated(false);
    }
}

// Covers both ways Escape can close a presented stack: through the close item that the stack adds,
// and through a cancel item that the screen brings itself.
TEST(Keyboard, EscapeClosesAPresentedStackWithItsCloseItemOrItsOwnCancel)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    // A stack with only the close item of its bar.
    auto plain = NavigationController::withRoot(std::make_shared<ViewController>());
    plain->setShowsCloseItem(true);
    bool closed = false;
    root->presentViewController(plain, false);
    ASSERT_EQ(plain->navigationBar()->leftButtons().size(), 1u);
    EXPECT_EQ(plain->navigationBar()->leftButtons().front()->currentTitle(), "Close");
    test::tap(*plain->navigationBar()->leftButtons().front());
    ASSERT_TRUE(test::runUntil([&] { return !root->presentedViewController(); }));

    // The same stack is presented a second time, now to be closed by the key instead of the
    // button. It must therefore be usable again after a dismissal.
    root->presentViewController(plain, false, [&] { closed = false; });
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Escape));
    ASSERT_TRUE(test::runUntil([&] { return !root->presentedViewController(); }));

    // A screen with a cancel item of its own: Escape is that item, and no close item is added.
    auto own = std::make_shared<ViewController>();
    int cancels = 0;
    // The screen is captured by reference: its own item holds this handler, and a shared pointer
    // in it would keep the screen alive forever.
    own->navigationItem().setLeftBarButtonItem(BarButtonItem::withSystemItem(SystemItem::Cancel, [&] {
        ++cancels;
        own->dismissViewControllerAnimated(false, [&] { closed = true; });
    }));
    auto stack = NavigationController::withRoot(own);
    stack->setShowsCloseItem(true);
    root->presentViewController(stack, false);
    // One button, although the close item was asked for: the screen's own item takes its place
    // instead of standing beside it.
    ASSERT_EQ(stack->navigationBar()->leftButtons().size(), 1u);
    EXPECT_EQ(stack->navigationBar()->leftButtons().front()->currentTitle(), "Cancel");
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Escape));
    // The dismissal in the handler is not animated, so the count and the completion are settled
    // when the key press returns.
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(root->presentedViewController());
    // With nothing presented, Escape does nothing to the root.
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Escape));
    EXPECT_TRUE(root->view()->isVisibleOnScreen());
}

// Follows the focus across three buttons and into an alert and back. The tap counts show which
// button a key really pressed.
TEST(Keyboard, TabMovesAVisibleFocusAndSpaceOrEnterPressTheFocusedButton)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    std::vector<std::shared_ptr<Button>> buttons;
    std::vector<int> taps(3, 0);
    for (int index = 0; index < 3; ++index) {
        auto button = std::make_shared<Button>();
        button->setTitle("Button " + std::to_string(index));
        button->setFrame({ 20, 100 + 50.0 * index, 200, 40 });
        // The index is captured by value since it changes with the loop; the counters are shared
        // and outlive the buttons' use.
        button->addTarget(ControlEvent::TouchUpInside, [&taps, index] { ++taps[size_t(index)]; });
        root->view()->addSubview(button);
        buttons.push_back(button);
    }
    // Qt gives keyboard focus only within the active window, and activation is granted on a later
    // turn, so the test waits for it before it moves the focus.
    shown.window->raiseAndActivate();
    ASSERT_TRUE(test::runUntil([&] { return shown.window->rootView()->widget()->isActiveWindow(); }));
    buttons[0]->becomeFocused();
    EXPECT_EQ(test::focusedView(*root->view()), buttons[0].get());
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Tab));
    EXPECT_EQ(test::focusedView(*root->view()), buttons[1].get());
    KeyPress back = KeyPress::withKey(KeyPress::Key::Tab);
    back.shift = true;
    // From button 1, the first step back reaches button 0 and the second goes past it. One Tab
    // forward must then return to button 0, so the order is the same in both directions.
    test::pressKey(*root->view(), back);
    test::pressKey(*root->view(), back);
    EXPECT_NE(test::focusedView(*root->view()), buttons[0].get());
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Tab));
    EXPECT_EQ(test::focusedView(*root->view()), buttons[0].get());
    // Space presses button 0, two Tabs pass over button 1, and Enter presses button 2, which gives
    // the counts 1, 0, 1.
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Space));
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Tab));
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Tab));
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Enter));
    EXPECT_EQ(taps, (std::vector<int> { 1, 0, 1 }));

    // The ring shows where the keyboard is: drawn in the button's tint around its edge.
    QImage drawn = buttons[2]->widget()->grab().toImage();
    // Samples the middle of the top edge, one pixel down, where the ring runs. The tint's blue
    // part lies between 0 and 1, so it is scaled to 255 and rounded before comparing.
    const QColor edge = drawn.pixelColor(drawn.width() / 2, 1);
    EXPECT_EQ(edge.blue(), int(std::lround(buttons[2]->tintColor().blue * 255))) << "no focus ring on the focused button";
    QImage unfocused = buttons[1]->widget()->grab().toImage();
    // Fully transparent: an unfocused button draws nothing here, so the colour found above can
    // only be the ring.
    EXPECT_EQ(unfocused.pixelColor(unfocused.width() / 2, 1).alpha(), 0);

    // A presented alert takes the keyboard: Enter no longer reaches the button beneath.
    auto alert = AlertController::make("Sure?", "");
    bool confirmed = false;
    alert->addAction({ "Yes", AlertActionStyle::Default, [&](const AlertAction&) { confirmed = true; } });
    alert->addAction({ "No", AlertActionStyle::Cancel, nullptr });
    root->presentViewController(alert, false);
    // Four presses for two actions, so the focus has to go past the alert's last stop, where it
    // could escape to the buttons beneath.
    for (int press = 0; press < 4; ++press) {
        test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Tab));
        for (const auto& button : buttons)
            EXPECT_NE(test::focusedView(*root->view()), button.get()) << "Tab left the alert for a button beneath it";
    }
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Escape));
    ASSERT_TRUE(test::runUntil([&] { return !root->presentedViewController(); }));
    // Closing the alert must restore the earlier focus, or the user would have to tab through the
    // screen from its start again.
    EXPECT_EQ(test::focusedView(*root->view()), buttons[2].get()) << "the keyboard went back to where it was";
    root->presentViewController(alert, false);
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Enter));
    ASSERT_TRUE(test::runUntil([&] { return confirmed; }));
    // Enter ran the alert's action, and the count of button 2, which had the focus before, is
    // still 1.
    EXPECT_EQ(taps, (std::vector<int> { 1, 0, 1 }));
}

// Digits count from one and indexes from zero: '2' selects index 1 and '5' index 4. The callback
// list shows that a digit without a tab reports nothing.
TEST(Keyboard, ControlWithADigitChoosesTheTabUnlessAScreenIsPresented)
{
    std::vector<std::shared_ptr<ViewController>> screens;
    auto tabs = test::fiveTabs(screens);
    Shown shown(tabs);
    std::vector<size_t> picked;
    tabs->didSelect = [&](size_t index) { picked.push_back(index); };
    test::pressKey(*tabs->view(), KeyPress::withControl('2'));
    EXPECT_EQ(tabs->selectedIndex(), 1u);
    test::pressKey(*tabs->view(), KeyPress::withControl('5'));
    EXPECT_EQ(tabs->selectedIndex(), 4u);
    test::pressKey(*tabs->view(), KeyPress::withControl('9'));
    EXPECT_EQ(tabs->selectedIndex(), 4u) << "no ninth tab";
    EXPECT_EQ(picked, (std::vector<size_t> { 1, 4 }));
    // A presented screen keeps the digits from the tabs behind it, so '1' leaves the selection at
    // index 4.
    tabs->presentViewController(std::make_shared<ViewController>(), false);
    test::pressKey(*tabs->view(), KeyPress::withControl('1'));
    EXPECT_EQ(tabs->selectedIndex(), 4u);
    // Keys no screen takes reach the window's own commands.
    std::vector<char> commands;
    // Installed after the digits were sent, so the list holds only what comes now. The presented
    // screen is still up, so the window's commands must work from behind it too.
    shown.window->keyCommandHandler = [&](const KeyPress& key) {
        commands.push_back(key.character);
        return true;
    };
    test::pressKey(*tabs->view(), KeyPress::withControl('R'));
    EXPECT_EQ(commands, std::vector<char> { 'R' });
}

// Compares the same edge pixel with and without focus. A ring in the plain tint would vanish on a
// button filled with that tint, so the filled button is judged by contrast and not by a colour.
TEST(Keyboard, TheFocusRingShowsOnAFilledButtonAndInATextField)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto plain = std::make_shared<Button>();
    plain->setTitle("Plain");
    plain->setFrame({ 20, 100, 200, 40 });
    // A filled button: the tint is its fill, the title white on it.
    auto filled = std::make_shared<Button>();
    filled->setTitle("Filled");
    filled->setFrame({ 20, 160, 200, 40 });
    filled->setBackgroundColor(filled->tintColor());
    filled->setTitleColor(Color::whiteColor());
    auto field = std::make_shared<TextField>();
    field->setFrame({ 20, 220, 200, 36 });
    // Added in the order the Tab key is expected to visit them: from the plain button to the
    // filled one, then to the field.
    for (const auto& view : std::initializer_list<std::shared_ptr<View>> { plain, filled, field })
        root->view()->addSubview(view);
    shown.window->raiseAndActivate();
    ASSERT_TRUE(test::runUntil([&] { return shown.window->rootView()->widget()->isActiveWindow(); }));
    plain->becomeFocused();

    // The edge of what is focused, where the ring runs, against the same place unfocused.
    const auto edgeOf = [](View& view) {
        const QImage drawn = view.widget()->grab().toImage();
        return drawn.pixelColor(drawn.width() / 2, 1);
    };
    // Both samples are taken while the plain button has the focus, so they show the edges without
    // a ring.
    const QColor filledAlone = edgeOf(*filled);
    const QColor fieldAlone = edgeOf(*field);
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Tab));
    ASSERT_TRUE(filled->isFocused());
    const QColor filledRing = edgeOf(*filled);
    // Grey values run from 0 to 255. A difference above 80 asks for a ring that is clearly visible
    // without fixing its colour.
    EXPECT_GT(std::abs(qGray(filledRing.rgb()) - qGray(filledAlone.rgb())), 80)
        << "the ring on the filled button is drawn in its fill: " << filledRing.name().toStdString() << " on " << filledAlone.name().toStdString();

    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Tab));
    ASSERT_TRUE(field->isFirstResponder());
    const QColor fieldRing = edgeOf(*field);
    EXPECT_EQ(fieldAlone.alpha(), 0);
    EXPECT_GT(fieldRing.alpha(), 200) << "no ring around the focused text field";
    EXPECT_EQ(fieldRing.blue(), int(std::lround(field->tintColor().blue * 255)));
    // Typing still goes into the field, and the ring goes with the keyboard.
    test::typeText(*root->view(), "abc");
    EXPECT_EQ(field->text(), "abc");
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Tab));
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_EQ(edgeOf(*field).alpha(), 0);
}

// When the focused button's screen slides away, the focus has to go somewhere. On the tab bar, the
// next Enter would change the tab instead of acting on the new page.
TEST(Keyboard, APageOpenedFromTheKeyboardHasTheKeyboardNotTheTabBar)
{
    // Two tabs; the first shows a stack whose button opens a page.
    auto first = std::make_shared<ViewController>();
    auto stack = NavigationController::withRoot(first);
    auto tabs = std::make_shared<TabBarController>();
    tabs->setViewControllers({ stack, std::make_shared<ViewController>() });
    Shown shown(tabs);
    shown.window->raiseAndActivate();
    ASSERT_TRUE(test::runUntil([&] { return shown.window->rootView()->widget()->isActiveWindow(); }));
    auto page = std::make_shared<ViewController>();
    auto open = std::make_shared<Button>();
    open->setTitle("Open");
    open->setFrame({ 20, 120, 200, 40 });
    // Captured by reference: the stack owns this button through its first screen, so a shared
    // pointer to the stack here would form a cycle.
    open->addTarget(ControlEvent::TouchUpInside, [&] { stack->pushViewController(page, true); });
    first->view()->addSubview(open);
    open->becomeFocused();

    test::pressKey(*tabs->view(), KeyPress::withKey(KeyPress::Key::Space));
    // Waits for both halves: the page is visible early in the slide, but the old view leaves only
    // at its end, and with it the old focus.
    ASSERT_TRUE(test::runUntil([&] { return page->view()->isVisibleOnScreen() && !first->view()->superview(); }));
    // Asks Qt for the focus widget of the whole window, so a focus that strayed to the tab bar
    // would be seen. The page's own view or anything inside it is accepted.
    QWidget* focused = shown.window->rootView()->widget()->window()->focusWidget();
    EXPECT_TRUE(focused && (focused == page->view()->widget() || page->view()->widget()->isAncestorOf(focused)))
        << "the keyboard is not on the page that opened";
    // Enter on the page is not a press of a tab.
    test::pressKey(*tabs->view(), KeyPress::withKey(KeyPress::Key::Enter));
    // The condition is never true, so this simply runs the loop for 0.2 s and gives a wrongly
    // pressed tab time to take effect.
    test::runUntil([] { return false; }, 0.2);
    EXPECT_EQ(tabs->selectedIndex(), 0u) << "Enter switched the tab";
    EXPECT_EQ(stack->topViewController(), page);
}
