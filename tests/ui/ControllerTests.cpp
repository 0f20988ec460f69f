/*
 * Builds small controller trees, shows them in a real window, drives them with simulated input and
 * checks the events, life-cycle calls and geometry that result. A test hands its root to Shown,
 * acts through the test helpers or the controllers' own methods, then compares what was recorded.
 * Recorder screens write into a journal owned by the test, which is cleared between steps so that
 * a comparison covers one action. Steps that finish later are waited for with runUntil before
 * their results are read, while changes expected at once are checked with no wait.
 */
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QWidget>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

// Records its life cycle into a shared journal.
class Recorder : public ViewController {
public:
    // The name also becomes the title, which lets the navigation test find "A" or "B" in the bar.
    Recorder(std::string name, std::vector<std::string>& journal) : m_name(std::move(name)), m_journal(journal) { setTitle(m_name); }
    void viewDidLoad() override { m_journal.push_back(m_name + ".didLoad"); }
    void viewWillAppear(bool) override { m_journal.push_back(m_name + ".willAppear"); }
    void viewDidAppear(bool) override { m_journal.push_back(m_name + ".didAppear"); }
    void viewWillDisappear(bool) override { m_journal.push_back(m_name + ".willDisappear"); }
    void viewDidDisappear(bool) override { m_journal.push_back(m_name + ".didDisappear"); }

private:
    std::string m_name;
    // Held by reference, so screens sharing one journal record their calls in a single order. The
    // vector must outlive the screens; the tests declare it before them.
    std::vector<std::string>& m_journal;
};

// Keeps the window alive for the length of a test. The root is set before the window becomes
// visible, and its load and appearance calls have run when the constructor returns: the push test
// reads them straight away.
struct Shown {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    explicit Shown(std::shared_ptr<ViewController> root)
    {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
};

} // namespace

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
    // One list for both gestures proves the pairing as well as the order: the release decides
    // between inside and outside, and neither press sends both.
    EXPECT_EQ(events, (std::vector<std::string> { "down", "upInside", "down", "upOutside" }));

    button->setEnabled(false);
    events.clear();
    test::tap(*button);
    EXPECT_TRUE(events.empty()) << "a disabled button sends nothing";
}

TEST(Views, TagsHiddenAndVisibility)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto outer = std::make_shared<View>(Rect { 0, 0, 100, 100 });
    auto inner = std::make_shared<Label>();
    inner->setTag(7);
    outer->addSubview(inner);
    root->view()->addSubview(outer);
    // The label is a grandchild of the searched view, so this passes only if the search goes below
    // the direct subviews.
    EXPECT_EQ(root->view()->viewWithTag(7), inner);
    EXPECT_EQ(root->view()->viewWithTag(8), nullptr);
    EXPECT_TRUE(inner->isVisibleOnScreen());
    outer->setHidden(true);
    // The hidden flag is the view's own and is not inherited; visibility on screen takes the
    // ancestors into account.
    EXPECT_FALSE(inner->isHidden());
    EXPECT_FALSE(inner->isVisibleOnScreen()) << "a hidden ancestor hides the view";
    // Shown again first, so that the invisibility checked below comes from the removal and not
    // from the hidden parent.
    outer->setHidden(false);
    inner->removeFromSuperview();
    EXPECT_EQ(inner->superview(), nullptr);
    EXPECT_FALSE(inner->isVisibleOnScreen());
    EXPECT_TRUE(outer->subviews().empty());
}

TEST(Views, LongPressBeginsAfterItsDurationAndEndsOnRelease)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto label = std::make_shared<Label>();
    label->setFrame({ 10, 200, 200, 40 });
    label->setUserInteractionEnabled(true);
    root->view()->addSubview(label);
    std::vector<GestureState> states;
    auto press = std::make_shared<LongPressGestureRecognizer>([&](GestureRecognizer& r) { states.push_back(r.state()); });
    // The two presses lie well to either side of this limit: 0.05 s must not begin the gesture,
    // 0.6 s must.
    press->setMinimumPressDuration(0.2);
    label->addGestureRecognizer(press);

    test::longPress(*label, 0.05);
    EXPECT_TRUE(states.empty()) << "a short press is no long press";
    test::longPress(*label, 0.6);
    EXPECT_EQ(states, (std::vector<GestureState> { GestureState::Began, GestureState::Ended }));
}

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
    // These three calls happen inside the push itself. The two "did" calls wait for the
    // transition, which is why the journal is then awaited until it holds five entries.
    EXPECT_EQ(journal, (std::vector<std::string> { "B.didLoad", "A.willDisappear", "B.willAppear" }));
    ASSERT_TRUE(test::runUntil([&] { return journal.size() == 5; }));
    EXPECT_EQ(journal[3], "A.didDisappear");
    EXPECT_EQ(journal[4], "B.didAppear");
    EXPECT_EQ(navigation->navigationBar()->titleText(), "B");
    ASSERT_TRUE(navigation->navigationBar()->backButton());
    EXPECT_TRUE(first->view()->superview() == nullptr) << "only the top screen's view is in the stack";

    journal.clear();
    test::tap(*navigation->navigationBar()->backButton());
    // Four entries and not five: both views are already loaded, so going back adds no didLoad.
    ASSERT_TRUE(test::runUntil([&] { return journal.size() == 4; }));
    EXPECT_EQ(journal, (std::vector<std::string> { "B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear" }));
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
    // The local pointer keeps the popped screen alive, so its cleared link to the stack can be
    // checked.
    EXPECT_EQ(second->navigationController(), nullptr);
}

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
    // Out of range for two tabs, so it cannot be mistaken for a reported index.
    size_t picked = 99;
    tabs->didSelect = [&](size_t index) { picked = index; };
    ASSERT_EQ(tabs->tabBar()->itemButtons().size(), 2u);
    test::tap(*tabs->tabBar()->itemButtons()[1]);
    EXPECT_EQ(picked, 1u);
    EXPECT_EQ(tabs->selectedViewController(), b);
    // Unlike a push, the swap is complete when the tap returns, and the old screen is told it will
    // disappear before the new one loads. B.didLoad appearing after the clear shows that a tab's
    // view is not loaded until it is selected.
    EXPECT_EQ(journal, (std::vector<std::string> { "A.willDisappear", "B.didLoad", "B.willAppear", "A.didDisappear", "B.didAppear" }));
    EXPECT_TRUE(b->view()->isVisibleOnScreen());
    EXPECT_FALSE(a->view()->isVisibleOnScreen());
    EXPECT_EQ(a->tabBarController(), tabs);
}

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
    // Starts as true so that the final check passes only if the completion ran and found the card
    // gone.
    bool stillShownInCompletion = true;
    bool done = false;
    card->dismissViewControllerAnimated(true, [&] {
        stillShownInCompletion = card->view()->isVisibleOnScreen() || root->presentedViewController() != nullptr;
        done = true;
    });
    EXPECT_FALSE(done) << "an animated dismissal completes later";
    ASSERT_TRUE(test::runUntil([&] { return done; }));
    EXPECT_FALSE(stillShownInCompletion);
    EXPECT_EQ(journal, (std::vector<std::string> { "Card.willDisappear", "Card.didDisappear" })) << "over full screen leaves the presenter on screen";
}

TEST(Presentation, AlertActionRunsItsHandlerAfterTheAlertIsDismissed)
{
    auto root = std::make_shared<ViewController>();
    Shown shown(root);
    auto alert = AlertController::make("Title", "Message");
    bool handled = false;
    bool alertGoneWhenHandled = false;
    // Added first on purpose: the alert must move it behind OK, which makes index 0 the OK button
    // tapped below.
    alert->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
    alert->addAction({ "OK", AlertActionStyle::Default, [&](const AlertAction&) {
                          handled = true;
                          // Read inside the handler, since afterwards it could no longer tell
                          // which came first.
                          alertGoneWhenHandled = root->presentedViewController() == nullptr;
                      } });
    root->presentViewController(alert, false);
    ASSERT_EQ(alert->actions().front().title, "OK") << "cancel goes last";
    test::tap(*alert->buttonForAction(0));
    ASSERT_TRUE(test::runUntil([&] { return handled; }));
    EXPECT_TRUE(alertGoneWhenHandled);
}

TEST(Appearance, OverrideStyleReachesChildrenAndReportsChanges)
{
    struct Watcher : ViewController {
        int changes = 0;
        void traitCollectionDidChange(const TraitCollection&) override { ++changes; }
    };
    auto child = std::make_shared<Watcher>();
    auto navigation = NavigationController::withRoot(child);
    Shown shown(navigation);
    // Starts from light, so that the dark override is a real change.
    Application::shared().setSystemAppearanceLight(true);
    const int before = child->changes;
    navigation->setOverrideUserInterfaceStyle(UserInterfaceStyle::Dark);
    EXPECT_EQ(child->traitCollection().userInterfaceStyle, UserInterfaceStyle::Dark);
    EXPECT_EQ(child->changes, before) << "delivered on the next turn";
    ASSERT_TRUE(test::runUntil([&] { return child->changes == before + 1; }, 2));
    navigation->setOverrideUserInterfaceStyle(UserInterfaceStyle::Unspecified);
    // Lets the notice of the return to light arrive before the system appearance changes, so the
    // two are counted separately.
    test::runFor(0.02);
    Application::shared().setSystemAppearanceLight(false);
    EXPECT_EQ(child->traitCollection().userInterfaceStyle, UserInterfaceStyle::Dark);
    // Three changes since the baseline: dark by override, back to light, then dark by the system.
    // The last is counted without a wait, so a system change is reported at once, unlike an
    // override.
    EXPECT_EQ(child->changes, before + 3);
    // The application object is shared, so the forced appearance is withdrawn for the tests that
    // follow.
    Application::shared().setSystemAppearanceLight(std::nullopt);
}

TEST(Window, ResizingLaysOutTheControllersAgain)
{
    auto tabs = std::make_shared<TabBarController>();
    auto screen = std::make_shared<ViewController>();
    // A stack inside a tab bar controller, so the new size has to pass through both containers to
    // reach the screen.
    auto navigation = NavigationController::withRoot(screen);
    tabs->setViewControllers({ navigation });
    Shown shown(tabs);
    EXPECT_EQ(shown.window->frame().size(), (Size { 390, 844 }));
    EXPECT_EQ(tabs->tabBar()->frame().maxY(), 844);
    // As when the user drags the window's corner.
    shown.window->rootView()->widget()->resize(500, 700);
    EXPECT_EQ(tabs->view()->frame().size(), (Size { 500, 700 }));
    // The bar keeps its height and moves with the bottom edge: its top is 700 less that height.
    EXPECT_EQ(tabs->tabBar()->frame(), (Rect { 0, 700 - TabBar::kHeight, 500, TabBar::kHeight }));
    EXPECT_EQ(navigation->navigationBar()->frame().width, 500);
    EXPECT_EQ(screen->view()->frame().width, 500);
    // The screen starts below the status bar and the navigation bar, so its top is the sum of
    // their heights at the new size too.
    EXPECT_EQ(screen->view()->frameInWindow().y, Window::kStatusBarHeight + NavigationBar::kHeight);
}
