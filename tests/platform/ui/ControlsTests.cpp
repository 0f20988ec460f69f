/*
 * Drives the UI toolkit's controls, collection view, image view and keyboard focus through
 * simulated taps, drags and key presses, then checks the state, geometry or pixels that result.
 * Views go into a window that is already shown, usually through a small shared fixture, and one
 * data source serves both collection view tests. Layout and drawing are checked straight after the
 * call that causes them. The keyboard tests depend on the window system, so they run the event
 * loop until a condition holds before they go on.
 */
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Harness.h"
#include "platform/ui/Image.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QWidget>

using namespace tessaline;
using namespace tessaline::ui;

namespace {
// Gives a test a visible key window with an empty root controller. Both members are built by their
// initializers before the constructor body joins them, so a test can add views as soon as the
// object exists.
struct Screen {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    Screen()
    {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
    // Returns the view under its concrete type, so a test can create, place and keep a control in
    // one expression. The frame is in the coordinates of the root view.
    template<typename T> std::shared_ptr<T> add(std::shared_ptr<T> view, Rect frame)
    {
        view->setFrame(frame);
        root->view()->addSubview(view);
        return view;
    }
};
} // namespace

TEST(Controls, SwitchAndSegmentsChangeOnTapAndTellTheirTargets)
{
    Screen screen;
    auto toggle = screen.add(std::make_shared<Switch>(), { 20, 100, 51, 31 });
    int changes = 0;
    // The count tells user changes from code changes: two taps bring it to 2, and the later
    // setOn(true) must leave it there although the switch does change state.
    toggle->addTarget(ControlEvent::ValueChanged, [&] { ++changes; });
    ui::test::tap(*toggle);
    EXPECT_TRUE(toggle->isOn());
    ui::test::tap(*toggle);
    EXPECT_FALSE(toggle->isOn());
    EXPECT_EQ(changes, 2);
    toggle->setOn(true);
    EXPECT_EQ(changes, 2) << "code changes send nothing";

    auto segments = screen.add(std::make_shared<SegmentedControl>(std::vector<std::string> { "Light", "Blue", "Grey", "Black" }), { 10, 200, 360, 32 });
    // Starts at -2 because -1 already means that no segment is selected; a handler that never ran
    // can't be mistaken for one that reported no selection.
    long picked = -2;
    segments->addTarget(ControlEvent::ValueChanged, [&] { picked = segments->selectedSegmentIndex(); });
    EXPECT_EQ(segments->selectedSegmentIndex(), -1);
    // Four segments share 360 points, 90 each, so x = 300 falls in the last one, which spans 270
    // to 360 and has index 3.
    ui::test::tapAt(*segments, { 300, 16 });
    EXPECT_EQ(picked, 3);
    segments->setSelectedSegmentIndex(9);
    EXPECT_EQ(segments->selectedSegmentIndex(), -1) << "an index beyond the segments selects none";
}

TEST(Controls, TextProgressActivityAndStack)
{
    Screen screen;
    auto field = screen.add(std::make_shared<TextField>(), { 10, 60, 300, 36 });
    field->setPlaceholder("Search Packages");
    field->setText("tweak");
    EXPECT_EQ(field->text(), "tweak");
    EXPECT_EQ(field->placeholder(), "Search Packages");

    auto text = screen.add(std::make_shared<TextView>(), { 10, 100, 300, 100 });
    text->setAttributedTextFromHTML("<p>Installed <b>1</b> package</p>");
    // The tags go but the spaces around the bold run must stay, or the words would join up.
    EXPECT_EQ(text->text(), "Installed 1 package");

    auto progress = screen.add(std::make_shared<ProgressView>(), { 10, 210, 300, 4 });
    // Progress is held to at most 1, so 1.7 reads back as exactly 1.0.
    progress->setProgress(1.7f);
    EXPECT_EQ(progress->progress(), 1.0f);

    auto spinner = screen.add(std::make_shared<ActivityIndicatorView>(), { 10, 220, 20, 20 });
    // Visibility follows the animation: the indicator is hidden before it first starts, shown
    // while it runs and hidden again once stopped, with no setHidden call from the test.
    EXPECT_TRUE(spinner->isHidden());
    spinner->startAnimating();
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_FALSE(spinner->isHidden());
    spinner->stopAnimating();
    EXPECT_TRUE(spinner->isHidden());

    auto stack = screen.add(std::make_shared<StackView>(LayoutAxis::Horizontal), { 0, 300, 300, 40 });
    stack->spacing = 10;
    stack->distribution = StackDistribution::FillEqually;
    auto a = std::make_shared<View>(), b = std::make_shared<View>(), c = std::make_shared<View>();
    stack->addArrangedSubview(a);
    stack->addArrangedSubview(b);
    stack->addArrangedSubview(c);
    // Hidden before the layout pass, so b gets neither a share of the width nor a gap. That leaves
    // one gap of 10 between two views: (300 - 10) / 2 = 145 each, and c starts at 145 + 10 = 155.
    b->setHidden(true);
    stack->layoutIfNeeded();
    EXPECT_EQ(a->frame(), (Rect { 0, 0, 145, 40 }));
    EXPECT_EQ(c->frame(), (Rect { 155, 0, 145, 40 })) << "a hidden view takes no space";
}

namespace {
// Supplies identical cells for a single item count and records taps in order. The count can be
// changed, but the tests do so before reloadData, which is when the collection view is told to
// read it.
class Banners : public CollectionViewDataSource, public CollectionViewDelegate {
public:
    long count = 10;
    std::vector<IndexPath> selected;
    long numberOfItemsInSection(CollectionView&, long) override { return count; }
    std::shared_ptr<CollectionViewCell> cellForItemAtIndexPath(CollectionView& view, IndexPath) override
    {
        // The identifier must match the one given to registerCell, whose factory builds a cell
        // when there is none to reuse.
        return view.dequeueReusableCellWithReuseIdentifier("banner");
    }
    void didSelectItemAtIndexPath(CollectionView&, IndexPath path) override { selected.push_back(path); }
};
} // namespace

TEST(CollectionView, HorizontalPagingBuildsOnlyTheShownPages)
{
    Screen screen;
    FlowLayout layout;
    layout.scrollDirection = ScrollDirection::Horizontal;
    layout.itemSize = { 390, 200 };
    // With no gap between items, each item is exactly as wide as the view, so page n starts at n *
    // 390 and ten items give a content width of 3900.
    layout.minimumLineSpacing = 0;
    auto carousel = screen.add(std::make_shared<CollectionView>(layout), { 0, 100, 390, 200 });
    carousel->setPagingEnabled(true);
    auto banners = std::make_shared<Banners>();
    carousel->registerCell("banner", [](const std::string& id) { return std::make_shared<CollectionViewCell>(id); });
    carousel->dataSource = banners;
    carousel->delegate = banners;
    carousel->reloadData();
    EXPECT_EQ(carousel->contentSize().width, 3900);
    EXPECT_EQ(carousel->indexPathsForVisibleItems(), (std::vector<IndexPath> { { 0, 0 } }));

    // A negative x drags the content left and so raises the offset. 250 is more than half of the
    // 390-point page (195), so paging moves on to 390 instead of falling back to 0.
    carousel->simulateDrag({ -250, 0 }, false);
    EXPECT_EQ(carousel->contentOffset().x, 390) << "a drag past half a page settles on the next page";
    EXPECT_EQ(carousel->currentPage(), 1);
    carousel->scrollToItemAtIndexPath({ 0, 9 }, false);
    EXPECT_EQ(carousel->currentPage(), 9);
    // Pages 0, 1 and 9 have been shown by now. A limit of three cells for ten items proves that
    // the jump to the last page did not build the pages in between.
    EXPECT_LE(carousel->cellsCreated(), 3u);
    // The view's own frame never moved, so the tap has to be mapped through the content offset, 9
    // * 390 = 3510, to land on item 9 and not item 0.
    ui::test::tap(*carousel);
    EXPECT_EQ(banners->selected, (std::vector<IndexPath> { { 0, 9 } }));
}

TEST(CollectionView, VerticalFlowWrapsItemsIntoRows)
{
    Screen screen;
    FlowLayout layout;
    layout.itemSize = { 100, 100 };
    layout.minimumInteritemSpacing = 10;
    layout.minimumLineSpacing = 20;
    layout.sectionInset = { 0, 15, 0, 15 };
    auto grid = screen.add(std::make_shared<CollectionView>(layout), { 0, 0, 360, 300 });
    auto items = std::make_shared<Banners>();
    items->count = 7;
    grid->registerCell("banner", [](const std::string& id) { return std::make_shared<CollectionViewCell>(id); });
    grid->dataSource = items;
    // Three items need 3 * 100 + 2 * 10 = 320 of the 330 points, while a fourth would need 430.
    // The spare 10 points are not spread over the gaps: the third item starts at 15 + 2 * 110 =
    // 235.
    grid->reloadData();
    // 330 points wide inside the insets: three items a row.
    EXPECT_EQ(grid->frameForItemAtIndexPath({ 0, 2 }), (Rect { 235, 0, 100, 100 }));
    EXPECT_EQ(grid->frameForItemAtIndexPath({ 0, 3 }), (Rect { 15, 120, 100, 100 }));
    // Seven items make three rows: 3 * 100 + 2 * 20 = 340.
    EXPECT_EQ(grid->contentSize().height, 340);
    // The last row starts at 240 and the view is 300 high, so its item is only partly in view and
    // still counts as visible.
    EXPECT_EQ(grid->visibleCells().size(), 7u);
}

TEST(Controls, ARoundedImageViewRoundsItsPicture)
{
    Screen screen;
    QImage red(40, 40, QImage::Format_ARGB32);
    red.fill(Qt::red);
    auto view = screen.add(std::make_shared<ImageView>(Image(red)), { 10, 10, 40, 40 });
    view->setContentMode(ContentMode::ScaleAspectFill);
    const QImage square = view->widget()->grab().toImage();
    EXPECT_EQ(square.pixelColor(0, 0).alpha(), 255) << "unrounded, the picture fills its corner";

    // Icons keep their rounded corners: the corner shows what lies beneath, the middle the picture.
    view->setCornerRadius(10);
    const QImage rounded = view->widget()->grab().toImage();
    // Zero alpha, not just another colour, shows that the corner is left unpainted. The other
    // samples are taken relative to the grabbed image's size, since a grab has more than 40 pixels
    // a side on a high-density display.
    EXPECT_EQ(rounded.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(rounded.pixelColor(rounded.width() - 1, rounded.height() - 1).alpha(), 0);
    EXPECT_EQ(rounded.pixelColor(rounded.width() / 2, rounded.height() / 2), QColor(Qt::red));
    EXPECT_EQ(rounded.pixelColor(rounded.width() / 2, 0), QColor(Qt::red)) << "the edges between the corners stay";
}

// The Return that ends a field's edit is the field's alone: when the edit brings up a warning,
// the same key press must not go on to answer the warning's default button unseen.
TEST(Controls, TheReturnThatEndsAFieldsEditDoesNotAnswerWhatTheEditBroughtUp)
{
    auto root = std::make_shared<ViewController>();
    auto window = std::make_shared<Window>(Rect { 0, 0, Window::kDesktopWidth, Window::kDesktopHeight });
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto field = std::make_shared<TextField>();
    field->setFrame({ 20, 20, 300, 30 });
    root->view()->addSubview(field);
    int returns = 0;
    bool continued = false;
    // Kept outside the handler so that the test can compare it with the presented controller; it
    // stays null until Return is handled.
    std::shared_ptr<AlertController> warning;
    field->onReturn = [&] {
        ++returns;
        warning = AlertController::make("Warning", "Plain http is less secure.");
        warning->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
        warning->addAction({ "Continue", AlertActionStyle::Default, [&](const AlertAction&) { continued = true; } });
        // Actions are numbered in the order they were added, so 1 is Continue, the one that Enter
        // triggers.
        warning->setPreferredAction(1);
        root->presentViewController(warning, false);
    };
    // A field takes the keyboard once the window system has made its window the active one.
    ASSERT_TRUE(test::runUntil([&] { return window->rootView()->widget()->isActiveWindow(); }));
    test::tap(*field);
    ASSERT_TRUE(field->isFirstResponder());
    // Keys are sent in at the root view and not at the field, so they must find their own way to
    // whatever holds the keyboard: the field now, the warning later.
    test::typeText(*root->view(), "http://example.org/");
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Enter));
    // The null check comes first because, before the handler runs, both sides would be null and
    // compare equal, ending the wait too early.
    ASSERT_TRUE(test::runUntil([&] { return warning && root->presentedViewController() == warning; }));
    // What the key press may have left queued gets its time to answer the warning unseen.
    test::runFor(0.2);
    EXPECT_EQ(returns, 1);
    EXPECT_FALSE(continued) << "the Return that typed the address also answered the warning";
    EXPECT_EQ(root->presentedViewController(), warning);
    // A second, deliberate Enter is the answer.
    test::pressKey(*root->view(), KeyPress::withKey(KeyPress::Key::Enter));
    EXPECT_TRUE(test::runUntil([&] { return continued; }));
    // Still 1: the second Enter went to the warning alone and did not reach the field behind it.
    EXPECT_EQ(returns, 1);
}

namespace {
// A form whose field asks for the keyboard as it appears, as the source form does.
class FocusingForm : public ViewController {
public:
    std::shared_ptr<TextField> field = std::make_shared<TextField>();
    void viewDidLoad() override
    {
        ViewController::viewDidLoad();
        field->setFrame({ 20, 20, 300, 30 });
        view()->addSubview(field);
    }
    void viewDidAppear(bool animated) override
    {
        ViewController::viewDidAppear(animated);
        // Asks only after the base class has handled the appearance; the field is already in the
        // view tree, since viewDidLoad put it there.
        field->becomeFirstResponder();
    }
};

// A form that gives its field the keyboard before it appears, as the add-source form does.
class EarlyFocusingForm : public FocusingForm {
public:
    void viewWillAppear(bool animated) override
    {
        FocusingForm::viewWillAppear(animated);
        field->becomeFirstResponder();
    }
    // Skips FocusingForm's version on purpose and calls the base class directly. Otherwise the
    // field would ask for the keyboard a second time, and the test would no longer show that the
    // early request survives.
    void viewDidAppear(bool animated) override { ViewController::viewDidAppear(animated); }
};
} // namespace

// A screen presented the moment its window is shown, before the window system has made the
// window active, still ends with its field holding the keyboard.
TEST(Controls, AFieldFocusedAsItsLayerAppearsInANewWindowKeepsTheKeyboard)
{
    auto root = std::make_shared<ViewController>();
    auto window = std::make_shared<Window>(Rect { 0, 0, Window::kDesktopWidth, Window::kDesktopHeight });
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto form = std::make_shared<FocusingForm>();
    root->presentViewController(form, false);
    // Waits for the outcome instead of checking at once, because the window may become active only
    // after some turns of the event loop.
    EXPECT_TRUE(test::runUntil([&] { return form->field->isFirstResponder(); })) << "the layer took the keyboard from its own field";
}

// The window is not the active one while the layer appears (another window took the keyboard,
// or the platform has not activated a window it has just shown): the field still has the
// keyboard once its window is active.
TEST(Controls, AFieldFocusedAsItsLayerAppearsInAnInactiveWindowKeepsTheKeyboard)
{
    auto root = std::make_shared<ViewController>();
    auto window = std::make_shared<Window>(Rect { 0, 0, Window::kDesktopWidth, Window::kDesktopHeight });
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto other = std::make_shared<Window>(Rect { 0, 0, 320, 240 });
    other->setRootViewController(std::make_shared<ViewController>());
    other->makeKeyAndVisible();
    auto isActive = [](Window& shown) { return shown.rootView()->widget()->isActiveWindow(); };
    // Both halves are needed: the form must be presented while its own window is certainly
    // inactive, or the test would repeat the ordinary case.
    ASSERT_TRUE(test::runUntil([&] { return isActive(*other) && !isActive(*window); }));
    auto form = std::make_shared<EarlyFocusingForm>();
    root->presentViewController(form, false);
    // Activation is only a request to the window system, so the test waits for it to take effect
    // before it looks at the field.
    window->rootView()->widget()->activateWindow();
    ASSERT_TRUE(test::runUntil([&] { return isActive(*window); }));
    EXPECT_TRUE(test::runUntil([&] { return form->field->isFirstResponder(); })) << "the layer took the keyboard from its own field";
}
