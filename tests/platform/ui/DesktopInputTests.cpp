// The translation from touch to desktop that every screen relies on, pressed as a person
// presses it: real Qt mouse, wheel and key events on the real widgets.

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/Harness.h"
#include "UiTestSupport.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"

#include <gtest/gtest.h>

#include <QWidget>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

// Owns the window for the length of one test. The root controller is set before the window is
// shown, so a root screen is on screen, with its bar items in place, once the constructor returns;
// the tests read and press them straight away.
struct Shown {
    std::shared_ptr<Window> window = std::make_shared<Window>(Rect { 0, 0, Window::kDesktopWidth, Window::kDesktopHeight });
    explicit Shown(std::shared_ptr<ViewController> root)
    {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
    // Resizes the root view's widget rather than the Window object, cutting fractions off to whole
    // pixels. A test that measures afterwards may have to let the event loop run first, as the
    // long title test does by waiting for the bar's width.
    void resize(double width, double height)
    {
        window->rootView()->widget()->resize(int(width), int(height));
    }
};

// A screen that replaces its bar items each time it appears, as several screens do.
class ItemsOnAppear : public ViewController {
public:
    int added = 0;
    int layouts = 0;
    // Assigns a fresh item on each appearance, so a bar that kept a button for the earlier item
    // would press an outdated one. The handler captures a bare this, so the item must not be run
    // once the screen is gone.
    void viewWillAppear(bool animated) override
    {
        ViewController::viewWillAppear(animated);
        navigationItem().rightBarButtonItems = { BarButtonItem::withSystemItem(SystemItem::Add, [this] { ++added; }) };
    }
    // The number of layout passes per resize is left open, so callers compare the count before and
    // after instead of expecting an exact value.
    void viewWillLayoutSubviews() override { ++layouts; }
};

// A type of its own lets pushedScreenShown tell a pushed screen from the plain root. The flag is
// never set back, so it means "has appeared at least once", not "is showing now".
class Pushed : public ViewController {
public:
    bool appeared = false;
    void viewDidAppear(bool animated) override
    {
        ViewController::viewDidAppear(animated);
        appeared = true;
    }
};

// Whether the stack's top screen is a pushed one whose slide in has ended.
bool pushedScreenShown(const NavigationController& navigation)
{
    // The cast gives null for a root of any other type, so the answer is false before the push.
    // The flag is needed as well, because a pushed screen can be the stack's top before its slide
    // has ended.
    auto top = std::dynamic_pointer_cast<Pushed>(navigation.topViewController());
    return top && top->appeared;
}

// Compares geometry alone, so a hidden view can pass. The right and bottom edges get half a pixel
// for rounding, the left and top none: in a window 1000 wide, a right edge at 1000.5 passes and
// 1000.6 fails, and so does a left edge at -0.1.
bool insideWindow(const View& view, const Window& window)
{
    const Rect frame = view.frameInWindow();
    const Rect shown = window.rootView()->bounds();
    return frame.x >= 0 && frame.y >= 0 && frame.maxX() <= shown.width + 0.5 && frame.maxY() <= shown.height + 0.5;
}

// Counts the callback the tests take as the end of scrolling, so one that is missing or sent twice
// shows up as a wrong number.
class Recorder : public ScrollViewDelegate {
public:
    int endedDecelerating = 0;
    void scrollViewDidEndDecelerating(ScrollView&) override { ++endedDecelerating; }
};

} // namespace

// Each press must raise the count by exactly one, which proves that the button on the bar runs the
// item assigned last, and runs it once.
TEST(DesktopInput, BarItemsReplacedAsTheScreenAppearsActWhenClicked)
{
    auto screen = std::make_shared<ItemsOnAppear>();
    auto navigation = NavigationController::withRoot(screen);
    Shown shown(navigation);
    // Stops the test if the bar is empty, since front() on an empty vector is undefined behaviour.
    ASSERT_EQ(navigation->navigationBar()->rightButtons().size(), 1u);
    test::tap(*navigation->navigationBar()->rightButtons().front());
    EXPECT_EQ(screen->added, 1);
    // Again after the screen appeared a second time (its items replaced once more).
    navigation->pushViewController(std::make_shared<Pushed>(), false);
    // Neither the push nor the pop is animated, so the root screen has appeared again before the
    // next line. The button is fetched anew because the one pressed before may have been replaced
    // along with its item.
    navigation->popViewControllerAnimated(false);
    test::tap(*navigation->navigationBar()->rightButtons().front());
    EXPECT_EQ(screen->added, 2);
}

TEST(DesktopInput, ABarButtonWithALongTitleShowsItWholeOnAWideWindowAndIsClicked)
{
    auto screen = std::make_shared<ViewController>();
    int opened = 0;
    // The handler writes to a local by reference. That local is declared before the window, so it
    // outlives it.
    screen->navigationItem().setRightBarButtonItem(BarButtonItem::withTitle("Open in Safari", [&] { ++opened; }));
    auto navigation = NavigationController::withRoot(screen);
    Shown shown(navigation);
    shown.resize(1000, 720);
    // The bar must have taken the new width first, or the checks below would measure a button laid
    // out for the window's opening size.
    ASSERT_TRUE(test::runUntil([&] { return navigation->navigationBar()->bounds().width == 1000; }));
    ASSERT_EQ(navigation->navigationBar()->rightButtons().size(), 1u);
    auto button = navigation->navigationBar()->rightButtons().front();
    // Compares the width given with the width the button asks for when it has the whole bar. Half
    // a pixel is allowed for rounding: a wish of 120.4 is met by a frame of 120.
    EXPECT_GE(button->frame().width + 0.5, button->sizeThatFits({ 1000, 44 }).width) << "the title is cut";
    EXPECT_TRUE(insideWindow(*button, *shown.window));
    test::tap(*button);
    EXPECT_EQ(opened, 1);
}

TEST(DesktopInput, LayoutHookRunsOnEveryResize)
{
    auto screen = std::make_shared<ItemsOnAppear>();
    Shown shown(screen);
    // Showing the window may already have run the hook, so counting starts from here rather than
    // from zero.
    const int before = screen->layouts;
    shown.resize(Window::kMinimumWidth, Window::kMinimumHeight);
    EXPECT_GT(screen->layouts, before);
    const int afterFirst = screen->layouts;
    // Goes back to the opening size because Qt sends a resize event only when the size changes; a
    // second call with the minimum size would test nothing.
    shown.resize(Window::kDesktopWidth, Window::kDesktopHeight);
    EXPECT_GT(screen->layouts, afterFirst);
}

TEST(DesktopInput, PlainScrollViewScrollsByWheelDragAndKeysAndADragEndsScrolling)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto scroll = std::make_shared<ScrollView>();
    root->view()->addSubview(scroll);
    scroll->setFillsSuperview(true);
    // Spans 1900 to 1960 in a page 2000 high, so it starts below the window and can be reached
    // only by scrolling.
    auto last = std::make_shared<View>(Rect { 0, 1900, 200, 60 });
    last->setBackgroundColor(Color::redColor());
    scroll->addSubview(last);
    scroll->setContentSize({ Window::kDesktopWidth, 2000 });
    auto recorder = std::make_shared<Recorder>();
    scroll->scrollDelegate = recorder;
    // Only the two together must fail: the view may count as visible or lie inside the window, but
    // not both before the page has scrolled.
    EXPECT_FALSE(last->isVisibleOnScreen() && insideWindow(*last, *shown.window));

    const double startY = last->frameInWindow().y;
    test::wheel(*scroll, 300);
    EXPECT_EQ(scroll->contentOffset().y, 300);
    EXPECT_EQ(last->frameInWindow().y, startY - 300) << "the content moves with the offset";

    // The content follows the pointer, so a pull of 200 upwards adds 200 to the offset: 300 from
    // the wheel becomes 500.
    test::drag(*scroll, { 300, 500 }, { 0, -200 });
    EXPECT_EQ(scroll->contentOffset().y, 500);
    // A drag that starts on a button inside the page moves the page, and the button does nothing.
    auto button = std::make_shared<Button>();
    button->setTitle("Inside");
    // At offset 500 a button at 800 stands 300 below the top of the page, where the pointer can
    // reach it.
    button->setFrame({ 20, 800, 200, 44 });
    scroll->addSubview(button);
    int pressed = 0;
    button->addTarget(ControlEvent::TouchUpInside, [&] { ++pressed; });
    // Starts at the middle of the 200 by 44 button. As the page moves 100 with the pointer, the
    // pointer is still over the button when it lets go, so leaving the button cannot be why no
    // press is counted: the drag itself has to cancel it.
    test::drag(*button, { 100, 22 }, { 0, -100 });
    EXPECT_EQ(scroll->contentOffset().y, 600);
    EXPECT_EQ(pressed, 0);
    scroll->setContentOffset({ 0, 500 });
    // Two drags make two endings. The wheel turn and the offset set by code came before this check
    // as well, so it also shows that neither of them is reported as an end of scrolling.
    EXPECT_EQ(recorder->endedDecelerating, 2) << "the end of each mouse drag is the end of scrolling";
    EXPECT_FALSE(scroll->isDragging());

    // Keys go to the view that has the focus, so the scroll view is made to accept it and takes it
    // before End, Page Up and Home are pressed.
    scroll->setAcceptsFocus(true);
    scroll->becomeFocused();
    test::pressKey(*scroll, KeyPress::withKey(KeyPress::Key::End));
    // The largest offset depends on the height of the window, so it is asked of the view instead
    // of being written as a number.
    EXPECT_EQ(scroll->contentOffset().y, scroll->maximumContentOffset().y);
    EXPECT_TRUE(insideWindow(*last, *shown.window)) << "the last part is reachable";
    // How far one page goes is left open; the offset only has to drop below the maximum.
    test::pressKey(*scroll, KeyPress::withKey(KeyPress::Key::PageUp));
    EXPECT_LT(scroll->contentOffset().y, scroll->maximumContentOffset().y);
    test::pressKey(*scroll, KeyPress::withKey(KeyPress::Key::Home));
    EXPECT_EQ(scroll->contentOffset().y, 0);
}

TEST(DesktopInput, APageWithAContentViewScrollsByADragOverItsPartsAndKnowsThemAsItsOwn)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto page = std::make_shared<ContentScrollView>();
    root->view()->addSubview(page);
    page->setFillsSuperview(true);
    auto content = page->contentView();
    // The content view's frame and the page's content size are set separately, and both have to
    // cover the 2000 of height: the first for the parts inside, the second for the scrolling
    // range.
    content->setFrame({ 0, 0, Window::kDesktopWidth, 2000 });
    page->setContentSize({ Window::kDesktopWidth, 2000 });
    auto text = std::make_shared<Label>();
    text->setText("A part of the page");
    text->setFrame({ 20, 100, 400, 200 });
    content->addSubview(text);

    // The part's way up reaches the page, as a drag handed to the page needs.
    EXPECT_EQ(content->superview(), page);
    // The drag starts inside the label, which lies two levels below the page, and from offset 0 a
    // pull of 120 upwards must give exactly 120.
    test::drag(*text, { 200, 150 }, { 0, -120 });
    EXPECT_EQ(page->contentOffset().y, 120) << "the drag over the text reached the page";
}

TEST(DesktopInput, AClickIsATapAndRightClickOrMenuKeyIsALongPress)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    // One way of pressing against one minimum duration. The flag tells whether the recognizer must
    // go through a full press, so the rows can hold refusals too.
    struct Case {
        const char* name;
        double duration;
        std::function<void(View&)> act;
        bool expected;
    };
    const std::vector<Case> cases {
        { "click on a touch-down press", 0.1, [](View& view) { test::tap(view); }, true },
        { "click on a real long press", 0.5, [](View& view) { test::tap(view); }, false },
        { "right-click on a long press", 0.5, [](View& view) { test::rightClick(view); }, true },
        { "menu key on a long press", 0.5,
            [](View& view) {
                // A key needs a focused view, while the mouse rows need none; this is why the loop
                // makes its target accept focus.
                view.becomeFocused();
                test::pressKey(view, KeyPress::withKey(KeyPress::Key::Menu));
            },
            true },
    };
    for (const auto& row : cases) {
        // Each row gets a new target and a new list of states, so nothing recorded for one row can
        // count for the next. The target is removed at the end of the round because the next one
        // takes the same place.
        auto target = std::make_shared<View>(Rect { 100, 100, 200, 100 });
        target->setAcceptsFocus(true);
        root->view()->addSubview(target);
        std::vector<GestureState> states;
        // Collects each state the recognizer reports, in order, so that the comparison below sees
        // the whole course of the press and not just its last state.
        auto press = std::make_shared<LongPressGestureRecognizer>([&](GestureRecognizer& recognizer) { states.push_back(recognizer.state()); });
        press->setMinimumPressDuration(row.duration);
        target->addGestureRecognizer(press);
        row.act(*target);
        const std::vector<GestureState> pressed { GestureState::Began, GestureState::Ended };
        // The sequence has to match as a whole: Began without Ended, or a further state between
        // them, is no press. Where a press is not expected, any other sequence passes, an empty
        // one included.
        EXPECT_EQ(states == pressed, row.expected) << row.name;
        target->removeFromSuperview();
    }
}

TEST(DesktopInput, LabelsElideWhatDoesNotFit)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto label = std::make_shared<Label>();
    root->view()->addSubview(label);
    label->setText("Setup Restoration of a very long name that cannot fit");
    label->setFrame({ 10, 10, 80, 20 });
    EXPECT_TRUE(label->isTextElided());
    // The ellipsis takes three bytes in UTF-8, so the last three bytes of the string are compared,
    // not its last character. This needs a displayed text of at least three bytes.
    EXPECT_EQ(label->displayedText().substr(label->displayedText().size() - 3), "\u2026");
    // Eliding changes what is drawn and leaves the text itself whole, so a wider frame can bring
    // it all back, as the next step checks.
    EXPECT_EQ(label->text(), "Setup Restoration of a very long name that cannot fit");
    label->setFrame({ 10, 10, 900, 20 });
    EXPECT_FALSE(label->isTextElided());
}

TEST(DesktopInput, CardsAndSheetsNeverGrowPastTheWindow)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    // A wide window and a small one. The alert and the sheet are presented afresh at each size,
    // and the width in the messages tells which round failed.
    for (const auto& [width, height] : std::vector<std::pair<double, double>> { { 1000, 720 }, { 520, 560 } }) {
        shown.resize(width, height);
        std::string message;
        // Sixty lines are meant to be more than the card can show at either size, so that the body
        // has something to scroll; the wheel check below fails if it has not.
        for (int line = 1; line <= 60; ++line)
            message += "E: Unable to locate package number " + std::to_string(line) + "\n";
        auto alert = AlertController::make("Error", message);
        bool answered = false;
        // Sets a local of this round by reference, so the round waits for the answer before it
        // ends.
        alert->addAction({ "OK", AlertActionStyle::Default, [&](const AlertAction&) { answered = true; } });
        root->presentViewController(alert, false);
        auto ok = alert->buttonForAction(0);
        EXPECT_TRUE(insideWindow(*alert->cardView(), *shown.window)) << width;
        EXPECT_TRUE(insideWindow(*ok, *shown.window)) << width;
        // The text scrolls inside the card.
        auto body = alert->bodyScrollView();
        test::wheel(*body, 400);
        EXPECT_GT(body->contentOffset().y, 0) << width;
        test::tap(*ok);
        EXPECT_TRUE(test::runUntil([&] { return answered; })) << width;
        // The alert has to be gone before the same screen presents the sheet. The result is not
        // checked here; this is only a wait.
        test::runUntil([&] { return !root->presentedViewController(); });

        auto sheet = AlertController::make("Versions", "", AlertControllerStyle::ActionSheet);
        std::string chosen;
        // The versions take the indexes 0 to 79 in the order they are added, so Cancel, added
        // after them, has index 80.
        for (int version = 1; version <= 80; ++version)
            sheet->addAction({ "1.0-" + std::to_string(version), AlertActionStyle::Default, [&](const AlertAction& action) { chosen = action.title; } });
        sheet->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
        root->presentViewController(sheet, false);
        EXPECT_TRUE(insideWindow(*sheet->cardView(), *shown.window)) << width;
        EXPECT_TRUE(insideWindow(*sheet->buttonForAction(80), *shown.window)) << "Cancel stays visible at " << width;
        EXPECT_TRUE(insideWindow(*sheet->buttonForAction(0), *shown.window)) << "the first entry shows at " << width;
        test::tap(*sheet->buttonForAction(0));
        // The handler reports the title of the action it was given, so this also proves that the
        // first button carries the first action and not just that some entry was chosen.
        EXPECT_TRUE(test::runUntil([&] { return chosen == "1.0-1"; })) << width;
        test::runUntil([&] { return !root->presentedViewController(); });
    }
}

TEST(DesktopInput, AltLeftAndBackspaceGoBackOnlyOnTheTopMostScreen)
{
    auto rootScreen = std::make_shared<ViewController>();
    rootScreen->setTitle("Root");
    auto navigation = NavigationController::withRoot(rootScreen);
    Shown shown(navigation);
    auto field = std::make_shared<TextField>();
    field->setFrame({ 20, 20, 200, 30 });

    // The last flag of the first key stands for Alt. Each round pushes a screen and the key takes
    // it off again, so the stack goes from one to two and back, and the second key starts from the
    // same state as the first.
    for (const auto& key : { KeyPress { KeyPress::Key::Left, 0, false, false, true }, KeyPress::withKey(KeyPress::Key::Backspace) }) {
        auto pushed = std::make_shared<Pushed>();
        navigation->pushViewController(pushed, false);
        ASSERT_EQ(navigation->viewControllers().size(), 2u);
        test::pressKey(*navigation->view(), key);
        // The wait gives the way back time to finish and its result is ignored; the line after it
        // decides, and prints the real count if the screen is still there.
        test::runUntil([&] { return navigation->viewControllers().size() == 1; });
        EXPECT_EQ(navigation->viewControllers().size(), 1u);
    }

    // Backspace in a text field edits the text; the screen stays.
    auto pushed = std::make_shared<Pushed>();
    navigation->pushViewController(pushed, false);
    pushed->view()->addSubview(field);
    field->setText("abc");
    test::tap(*field);
    // A click puts the cursor where it lands, so End moves it behind the "c" first; Backspace then
    // has to turn "abc" into "ab".
    test::pressKey(*field, KeyPress::withKey(KeyPress::Key::End));
    test::pressKey(*field, KeyPress::withKey(KeyPress::Key::Backspace));
    EXPECT_EQ(field->text(), "ab");
    EXPECT_EQ(navigation->viewControllers().size(), 2u);

    // With an alert up, back does not reach the stack behind it, and Escape closes only the alert.
    auto alert = AlertController::make("Sure?", "");
    alert->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
    navigation->presentViewController(alert, false);
    // The key is sent to the navigation controller's own view, which lies behind the alert, so it
    // is the handling of keys that must hold it back from the stack.
    test::pressKey(*navigation->view(), KeyPress { KeyPress::Key::Left, 0, false, false, true });
    EXPECT_EQ(navigation->viewControllers().size(), 2u);
    test::pressKey(*navigation->view(), KeyPress::withKey(KeyPress::Key::Escape));
    test::runUntil([&] { return !navigation->presentedViewController(); });
    EXPECT_FALSE(navigation->presentedViewController());
    EXPECT_EQ(navigation->viewControllers().size(), 2u);
}

TEST(DesktopInput, DoubleClickPushesOneScreen)
{
    auto rootScreen = std::make_shared<ViewController>();
    auto navigation = NavigationController::withRoot(rootScreen);
    Shown shown(navigation);
    auto button = std::make_shared<Button>();
    button->setTitle("Restore Setup");
    button->setFrame({ 20, 20, 200, 44 });
    rootScreen->view()->addSubview(button);
    // The stack holds the root screen, whose view holds the button, which holds this handler. A
    // shared pointer here would close that circle and keep them all alive.
    std::weak_ptr<NavigationController> weak = navigation;
    button->addTarget(ControlEvent::TouchUpInside, [weak] {
        if (auto stack = weak.lock())
            stack->pushViewController(std::make_shared<Pushed>(), true);
    });
    test::doubleClick(*button);
    // Once the slide has ended a second push would no longer be taken for the first.
    ASSERT_TRUE(test::runUntil([&] { return pushedScreenShown(*navigation); }));
    // The root and one pushed screen make two; three would mean that both clicks had pushed.
    EXPECT_EQ(navigation->viewControllers().size(), 2u);
}

TEST(DesktopInput, TabIntoAFieldAndTypeIntoIt)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto user = std::make_shared<TextField>();
    user->setFrame({ 20, 20, 200, 30 });
    auto password = std::make_shared<TextField>();
    password->setFrame({ 20, 60, 200, 30 });
    password->setSecureTextEntry(true);
    root->view()->addSubview(user);
    // Added after the user field and placed below it, so Tab has the password field as the next
    // stop by either order.
    root->view()->addSubview(password);
    // Qt gives the keyboard to a widget of the active window, so the window is activated before
    // the fields are clicked and tabbed through.
    shown.window->raiseAndActivate();
    test::tap(*user);
    test::typeText(*user, "me");
    test::pressKey(*user, KeyPress::withKey(KeyPress::Key::Tab));
    test::typeText(*password, "secret");
    EXPECT_EQ(user->text(), "me");
    // Secure entry hides what is drawn, while text() still returns the characters typed.
    EXPECT_EQ(password->text(), "secret");
    // A field a screen focuses takes typing without a click.
    user->becomeFirstResponder();
    test::typeText(*user, "x");
    // The "x" is added at the end of "me", so taking the focus back neither replaced the earlier
    // text nor moved the cursor to its start.
    EXPECT_EQ(user->text(), "mex");
}

TEST(DesktopInput, EnterAnswersTheAlertAndEscapeClosesOnlyTheTopMostThing)
{
    auto rootScreen = std::make_shared<ViewController>();
    auto navigation = NavigationController::withRoot(rootScreen);
    Shown shown(navigation);
    navigation->pushViewController(std::make_shared<Pushed>(), false);
    // Builds three layers: a stack of two screens, this sheet over it, and then an alert over the
    // sheet. The alert has to be presented by the sheet, so that closing it leaves the sheet up.
    auto sheet = std::make_shared<ViewController>();
    navigation->presentViewController(sheet, false);
    std::string ran;
    // A question with two plain answers, the first one the default (as "Add repository" asks).
    auto ask = [&] {
        auto alert = AlertController::make("Add repository", "Would you like to add repository: https://example.invalid/ to Tessaline");
        alert->addAction({ "Yes", AlertActionStyle::Default, [&](const AlertAction&) { ran = "Yes"; } });
        alert->addAction({ "No, thanks", AlertActionStyle::Default, [&](const AlertAction&) { ran = "No"; } });
        // Neither answer has the Cancel style, so the action that Enter takes is named by its
        // index.
        alert->setPreferredAction(0);
        sheet->presentViewController(alert, false);
        return alert;
    };

    ask();
    test::pressKey(*navigation->view(), KeyPress::withKey(KeyPress::Key::Enter));
    EXPECT_TRUE(test::runUntil([&] { return ran == "Yes"; }));
    // The first alert must be gone before the sheet presents the second one.
    EXPECT_TRUE(test::runUntil([&] { return !sheet->presentedViewController(); }));
    EXPECT_EQ(navigation->presentedViewController(), sheet) << "Enter answered the alert only";

    // Tab to the other answer: Enter presses the button that has the keyboard.
    ran.clear();
    // Clearing the record first keeps the "Yes" of the first alert from mixing with the answer to
    // this one.
    auto alert = ask();
    auto no = alert->buttonForAction(1);
    // Presses Tab until the second button has the focus, as it is left open where the focus
    // starts. Four presses at most keep the loop from running on for ever, and the assertion after
    // it decides whether the button was reached.
    for (int press = 0; press < 4 && test::focusedView(*navigation->view()) != no.get(); ++press)
        test::pressKey(*navigation->view(), KeyPress::withKey(KeyPress::Key::Tab));
    ASSERT_EQ(test::focusedView(*navigation->view()), no.get());
    test::pressKey(*navigation->view(), KeyPress::withKey(KeyPress::Key::Enter));
    EXPECT_TRUE(test::runUntil([&] { return ran == "No"; }));
    EXPECT_TRUE(test::runUntil([&] { return !sheet->presentedViewController(); }));

    // Escape: the alert, then the sheet, and never the pushed screen beneath them.
    auto cancellable = AlertController::make("Remove source?", "");
    // Neither action has a handler, so the closing of the alert is the only thing to see here.
    cancellable->addAction({ "Remove", AlertActionStyle::Destructive, nullptr });
    cancellable->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
    sheet->presentViewController(cancellable, false);
    test::pressKey(*navigation->view(), KeyPress::withKey(KeyPress::Key::Escape));
    EXPECT_TRUE(test::runUntil([&] { return !sheet->presentedViewController(); }));
    EXPECT_EQ(navigation->presentedViewController(), sheet);
    test::pressKey(*navigation->view(), KeyPress::withKey(KeyPress::Key::Escape));
    EXPECT_TRUE(test::runUntil([&] { return !navigation->presentedViewController(); }));
    EXPECT_EQ(navigation->viewControllers().size(), 2u);
    // With nothing presented any more, Escape meets the pushed screen itself, which must stay.
    test::pressKey(*navigation->view(), KeyPress::withKey(KeyPress::Key::Escape));
    // Time for a back slide to begin, had the key started one.
    test::runFor(0.3);
    EXPECT_EQ(navigation->viewControllers().size(), 2u) << "Escape is no back key";
}

TEST(DesktopInput, ControlDigitChoosesTheTabWhileAFieldHasTheKeyboard)
{
    std::vector<std::shared_ptr<ViewController>> screens;
    auto tabs = test::fiveTabs(screens);
    Shown shown(tabs);
    shown.window->raiseAndActivate();
    auto search = std::make_shared<TextField>();
    search->setFrame({ 20, 80, 300, 30 });
    // The cast is unchecked and relies on the first tab being a navigation controller. The field
    // goes into the view of the screen on top of that tab's stack.
    std::static_pointer_cast<NavigationController>(screens[0])->topViewController()->view()->addSubview(search);
    test::tap(*search);
    test::typeText(*search, "vim");
    // Ends on the first tab because the field lives there and is clicked again below.
    for (char digit : { '3', '5', '1' }) {
        test::pressKey(*tabs->view(), KeyPress::withControl(digit));
        // Digits count from one and tabs from zero, so '3' selects index 2, '5' index 4 and '1'
        // index 0.
        EXPECT_EQ(tabs->selectedIndex(), size_t(digit - '1'));
    }
    EXPECT_EQ(search->text(), "vim") << "the shortcut typed nothing";
    // Back on the first tab, the field takes typing again once clicked.
    test::tap(*search);
    // A digit without Control is plain text: it must land in the field and leave the selected tab
    // alone.
    test::typeText(*search, " 9");
    EXPECT_EQ(search->text(), "vim 9");
    EXPECT_EQ(tabs->selectedIndex(), 0u);
}

namespace {

// A carousel of banners: a touch-down press opens a banner when it lifts, as the featured page's do.
class Banners : public CollectionViewDataSource, public CollectionViewDelegate {
public:
    std::vector<long> opened;
    long numberOfItemsInSection(CollectionView&, long) override { return 3; }
    std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(CollectionView& collection, IndexPath indexPath) override
    {
        // The cell may have served another banner before, so whatever depends on the row has to be
        // set again here.
        auto cell = collection.dequeueReusableCellWithReuseIdentifier("banner");
        cell->setBackgroundColor(Color::white(0.2 + 0.2 * double(indexPath.row)));
        // Goes through a copy of the list, because removing a recognizer changes the original
        // during the walk. Without the removal a reused cell would keep its old recognizer and
        // report the old row together with the new one.
        for (auto& recognizer : std::vector(cell->gestureRecognizers()))
            cell->removeGestureRecognizer(recognizer);
        const long row = indexPath.row;
        auto press = std::make_shared<LongPressGestureRecognizer>([this, row](GestureRecognizer& recognizer) {
            // Opens on Ended alone. A press that a drag takes over must end in some other state,
            // and then nothing is recorded.
            if (recognizer.state() == GestureState::Ended)
                opened.push_back(row);
        });
        press->setMinimumPressDuration(0.1);
        cell->addGestureRecognizer(press);
        return cell;
    }
    // Each banner is as large as the carousel, so with no spacing between them one banner fills
    // one page.
    Size sizeForItemAtIndexPath(CollectionView& collection, IndexPath) override { return collection.bounds().size(); }
};

// A list that holds back rebuilding while the user scrolls it and rebuilds when scrolling ends.
class HeldList : public TableViewDataSource, public TableViewDelegate {
public:
    long rows = 40;
    // Zero stands for "nothing waiting", so a refresh to no rows cannot be expressed with this
    // field.
    long pendingRows = 0;
    bool scrolling = false;
    int rebuilds = 0;
    // Weak, so the list does not keep its table alive. If the table is gone, rebuild() still takes
    // over the count and only leaves out the reload.
    std::weak_ptr<TableView> table;
    long numberOfRowsInSection(TableView&, long) override { return rows; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath indexPath) override
    {
        auto cell = std::make_shared<TableViewCell>();
        cell->textLabel()->setText("Row " + std::to_string(indexPath.row));
        return cell;
    }
    // Keeps the newest count alone, so several refreshes during one drag lead to a single rebuild.
    // With 40 rows showing, a count of 60 that arrives during a drag waits in pendingRows until
    // the drag ends.
    void refreshed(long count)
    {
        pendingRows = count;
        if (!scrolling)
            rebuild();
    }
    void rebuild()
    {
        if (!pendingRows)
            return;
        // The new count has to be in place before reloadData(), since the table asks this object
        // for its number of rows. Clearing the pending count makes a second call without a new
        // refresh do nothing.
        rows = pendingRows;
        pendingRows = 0;
        ++rebuilds;
        if (auto shown = table.lock())
            shown->reloadData();
    }
    // The flag is set before the refresh arrives; the other way round, the refresh would rebuild
    // the table at once, in the middle of the drag.
    void scrollViewWillBeginDragging(ScrollView&) override
    {
        scrolling = true;
        // The refresh finishes while the finger is still down.
        refreshed(60);
    }
    // Lowers the flag first, so that later refreshes go straight through, then shows what was held
    // back. If this callback never came, the list would stay at its old rows.
    void scrollViewDidEndDecelerating(ScrollView&) override
    {
        scrolling = false;
        rebuild();
    }
};

} // namespace

TEST(DesktopInput, ABannerOpensOnAClickOrAHoldButNotOnADragThatMovesTheCarousel)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    FlowLayout layout;
    layout.scrollDirection = ScrollDirection::Horizontal;
    layout.minimumLineSpacing = 0;
    auto carousel = std::make_shared<CollectionView>(layout);
    carousel->setPagingEnabled(true);
    carousel->setFrame({ 0, 100, 400, 200 });
    root->view()->addSubview(carousel);
    // Registered before the reload, because the data source asks for cells by this identifier
    // while the carousel loads.
    carousel->registerCell("banner", [](const std::string& identifier) { return std::make_shared<CollectionViewCell>(identifier); });
    auto banners = std::make_shared<Banners>();
    carousel->dataSource = banners;
    carousel->delegate = banners;
    carousel->reloadData();
    auto first = carousel->cellForItemAtIndexPath({ 0, 0 });
    // The lookup can come back empty, for instance when no cell was built for the row, and the
    // steps below dereference it.
    ASSERT_TRUE(first);

    test::tap(*first);
    EXPECT_EQ(banners->opened, (std::vector<long> { 0 })) << "a plain click opens the banner";
    test::longPress(*first, 0.4);
    EXPECT_EQ(banners->opened, (std::vector<long> { 0, 0 })) << "so does a press held past the touch-down time";
    // Pulls from x 300 to x 50, more than half of the 400 wide page, and so far enough to turn to
    // the next banner.
    test::drag(*first, { 300, 100 }, { -250, 0 });
    EXPECT_EQ(banners->opened, (std::vector<long> { 0, 0 })) << "a drag opens nothing";
    // Paging decides where the carousel comes to rest, so only the fact that it moved is checked.
    EXPECT_GT(carousel->contentOffset().x, 0) << "the drag moved the carousel";
}

TEST(DesktopInput, AListHeldBackDuringADragRebuildsWhenTheDragEnds)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto table = std::make_shared<TableView>();
    root->view()->addSubview(table);
    table->setFillsSuperview(true);
    auto list = std::make_shared<HeldList>();
    list->table = table;
    table->dataSource = list;
    table->delegate = list;
    // One object serves in three roles: it supplies the rows, acts as the table's delegate and
    // hears when a drag begins and ends. Holding back the refresh depends on the last of these.
    table->scrollDelegate = std::static_pointer_cast<TableViewDelegate>(list);
    table->reloadData();
    ASSERT_EQ(table->numberOfRowsInSection(0), 40);

    test::drag(*table, { 200, 400 }, { 0, -300 });
    EXPECT_GT(table->contentOffset().y, 0);
    EXPECT_FALSE(list->scrolling) << "the end of the drag is the end of scrolling";
    // One drag brings one refresh, so there must be exactly one rebuild: none would mean it stayed
    // held back, two that the end was reported twice with a refresh in between.
    EXPECT_EQ(list->rebuilds, 1);
    EXPECT_EQ(table->numberOfRowsInSection(0), 60) << "the refresh held back by the drag is shown";
    // Later refreshes are not held back by a drag long over.
    list->refreshed(70);
    EXPECT_EQ(table->numberOfRowsInSection(0), 70);
    // If the wheel reported the beginning of a drag without an end, the next refresh would be held
    // back and the count would stay below 80.
    test::wheel(*table, 200);
    list->refreshed(80);
    EXPECT_EQ(table->numberOfRowsInSection(0), 80) << "a turn of the wheel holds nothing back";
}

TEST(DesktopInput, DoubleClickOnARowPushesOneScreen)
{
    auto rootScreen = std::make_shared<ViewController>();
    auto navigation = NavigationController::withRoot(rootScreen);
    Shown shown(navigation);
    class Credits : public TableViewDataSource, public TableViewDelegate {
    public:
        // Weak for the same reason as in the button test: the table sits inside a screen that the
        // stack itself owns.
        std::weak_ptr<NavigationController> navigation;
        int selected = 0;
        long numberOfRowsInSection(TableView&, long) override { return 3; }
        std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath) override { return std::make_shared<TableViewCell>(); }
        void didSelectRowAtIndexPath(TableView&, IndexPath) override
        {
            ++selected;
            // Pushes with a slide and without any guard of its own, so it is left to the
            // navigation stack and the table to make one screen out of two clicks.
            if (auto stack = navigation.lock())
                stack->pushViewController(std::make_shared<Pushed>(), true);
        }
    };
    auto table = std::make_shared<TableView>();
    rootScreen->view()->addSubview(table);
    table->setFillsSuperview(true);
    auto credits = std::make_shared<Credits>();
    credits->navigation = navigation;
    table->dataSource = credits;
    table->delegate = credits;
    table->reloadData();
    // Section 0, row 1: the middle one of the three rows.
    auto row = table->cellForRowAtIndexPath({ 0, 1 });
    ASSERT_TRUE(row);
    test::doubleClick(*row);
    ASSERT_TRUE(test::runUntil([&] { return pushedScreenShown(*navigation); }));
    EXPECT_EQ(navigation->viewControllers().size(), 2u);
}

TEST(DesktopInput, ALayoutHookMayMoveViewsBetweenParentsDuringAResize)
{
    // A screen whose layout hook takes a view of its parent's into its own (as a segmented
    // screen moves its selector): the parent's walk of its subviews must survive it.
    class Taker : public ViewController {
    public:
        std::shared_ptr<View> taken;
        void viewWillLayoutSubviews() override
        {
            // The parent is compared first, so the view moves once; without the check each later
            // layout pass would add it again. An unset pointer makes the hook do nothing.
            if (taken && taken->superview() != view())
                view()->addSubview(taken);
        }
    };
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto taker = std::make_shared<Taker>();
    root->addChildViewController(taker);
    auto selector = std::make_shared<View>(Rect { 0, 0, 100, 30 });
    auto after = std::make_shared<View>(Rect { 0, 40, 100, 30 });
    // Following the parent's width gives this view something that a resize must change, and so a
    // way to tell that the walk got as far as this view.
    after->setTracksSuperviewWidth(true);
    // The order matters: the screen that takes the selector comes first, then the selector, then
    // the view after it. The selector thus leaves the root's list while views behind the current
    // one are still waiting for their layout.
    root->view()->addSubview(taker->view());
    taker->view()->setFillsSuperview(true);
    root->view()->addSubview(selector);
    root->view()->addSubview(after);
    // Set only now, once the selector is in the root view, so that the move happens in a layout
    // pass and not before the views are in place.
    taker->taken = selector;
    shown.resize(Window::kMinimumWidth, Window::kMinimumHeight);
    EXPECT_EQ(selector->superview(), taker->view());
    EXPECT_EQ(after->frame().width, Window::kMinimumWidth) << "the views after the moved one are laid out too";
}

namespace {
// Rows with one swipe action, in a table that the page around it scrolls.
class CardRows : public TableViewDataSource, public TableViewDelegate {
public:
    std::vector<long> selected;
    std::vector<long> removed;
    long numberOfRowsInSection(TableView&, long) override { return 3; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath indexPath) override
    {
        auto cell = std::make_shared<TableViewCell>();
        cell->textLabel()->setText("Source " + std::to_string(indexPath.row));
        return cell;
    }
    void didSelectRowAtIndexPath(TableView&, IndexPath indexPath) override { selected.push_back(indexPath.row); }
    std::vector<ContextualAction> trailingSwipeActionsForRowAtIndexPath(TableView&, IndexPath indexPath) override
    {
        // The handler runs later, when the button is clicked, so it keeps its own copy of the
        // index path. It notes the row and reports success through done, while the data source
        // goes on giving three rows.
        return { ContextualAction { ContextualActionStyle::Destructive, "Remove", std::nullopt, [this, indexPath](std::function<void(bool)> done) {
                                       removed.push_back(indexPath.row);
                                       done(true);
                                   } } };
    }
};
} // namespace

TEST(DesktopInput, ACardInAPageSwipesItsRowsSidewaysAndTextWithLinksLetsThePageScroll)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto page = std::make_shared<ScrollView>();
    root->view()->addSubview(page);
    page->setFillsSuperview(true);
    page->setContentSize({ Window::kDesktopWidth, 3000 });
    auto text = std::make_shared<Label>();
    text->setNumberOfLines(0);
    text->setAttributedTextFromHTML("<p>Long text with <a href='https://example.org/'>a link</a> in it.</p>");
    std::vector<std::string> followed;
    text->setLinkActivatedHandler([&](const std::string& url) { followed.push_back(url); });
    text->setFrame({ 20, 20, 600, 200 });
    page->addSubview(text);
    auto table = std::make_shared<TableView>();
    // Three rows of 44 fill the card exactly. With its own scrolling switched off below, an upward
    // drag over it has to move the page instead.
    table->setFrame({ 20, 300, 600, 3 * 44 });
    table->setScrollEnabled(false);
    auto rows = std::make_shared<CardRows>();
    table->dataSource = rows;
    table->delegate = rows;
    page->addSubview(table);
    table->reloadData();

    // Up and down over the text and over the card the page scrolls; no link or row opens.
    test::drag(*text, { 300, 100 }, { 0, -60 });
    EXPECT_EQ(page->contentOffset().y, 60) << "the drag over the text reached the page";
    // Offsets add up: 60 from the drag over the text and 40 from this one make 100.
    test::drag(*table, { 300, 66 }, { 0, -40 });
    EXPECT_EQ(page->contentOffset().y, 100) << "the drag over the card reached the page";
    EXPECT_TRUE(followed.empty());
    EXPECT_TRUE(rows->selected.empty());

    // Sideways to the left over a row of the card: the row's actions, which a click takes.
    test::drag(*table, { 560, 66 }, { -150, 0 });
    // The offset is still 100, so a sideways drag is taken by the row and does not move the page
    // at all.
    EXPECT_EQ(page->contentOffset().y, 100);
    ASSERT_EQ(table->swipeActionButtons().size(), 1u);
    test::tap(*table->swipeActionButtons()[0]);
    EXPECT_EQ(rows->removed, std::vector<long> { 1 });
    EXPECT_TRUE(rows->selected.empty()) << "a swipe is no click on the row";
}

// The row's action clicked, its buttons go, and the keyboard stays with the list it was on instead
// of passing to whatever control comes next in the window.
TEST(DesktopInput, ARowsSwipeActionClickedLeavesTheKeyboardOnItsList)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    // A second control that can take the keyboard. Without it the focus would have nowhere else to
    // go and the last check would prove little.
    auto other = std::make_shared<Button>();
    other->setTitle("Elsewhere");
    other->setFrame({ 20, 20, 120, 30 });
    root->view()->addSubview(other);
    auto table = std::make_shared<TableView>();
    table->setFrame({ 20, 80, 600, 3 * 44 });
    auto rows = std::make_shared<CardRows>();
    table->dataSource = rows;
    table->delegate = rows;
    root->view()->addSubview(table);
    table->reloadData();
    table->becomeFocused();
    // The focus may arrive only after events have been handled, so the test waits for it; the
    // check at the end means something only if the table had the keyboard to begin with.
    ASSERT_TRUE(test::runUntil([&] { return table->isFocused(); }));

    test::drag(*table, { 560, 66 }, { -150, 0 });
    ASSERT_EQ(table->swipeActionButtons().size(), 1u);
    test::tap(*table->swipeActionButtons()[0]);
    EXPECT_EQ(rows->removed, std::vector<long> { 1 });
    EXPECT_TRUE(table->swipeActionButtons().empty());
    // A fixed wait instead of runUntil, which could return at once because the table may still
    // have the focus at this point. A late change of focus gets its chance to show up.
    test::runFor(0.05);
    EXPECT_TRUE(table->isFocused()) << "the keyboard left the list";
    EXPECT_FALSE(other->isFocused());
}
