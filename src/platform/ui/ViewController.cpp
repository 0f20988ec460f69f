/*
 * Runs the screens of the app: loads a controller's view on first use, keeps the tree of child
 * controllers, stacks screens over one another and tells them when they appear, disappear or
 * change between light and dark. Presentation state sits on the topmost ancestor, so a call from a
 * nested child acts for its whole tree. Appearance changes come in pairs, a begin and a later end,
 * and the code between them moves window layers and links. Cancel, default, back and key requests
 * walk down the visible children until one is used.
 */
#include "platform/ui/ViewController.h"

#include "platform/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"

namespace tessaline::ui {

// MARK: - Bar button items

std::shared_ptr<BarButtonItem> BarButtonItem::withTitle(std::string title, std::function<void()> action)
{
    auto item = std::make_shared<BarButtonItem>();
    item->title = std::move(title);
    item->action = std::move(action);
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withImage(Image image, std::function<void()> action)
{
    auto item = std::make_shared<BarButtonItem>();
    item->image = std::move(image);
    item->action = std::move(action);
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withSystemItem(SystemItem kind, std::function<void()> action)
{
    auto item = std::make_shared<BarButtonItem>();
    item->systemItem = kind;
    item->action = std::move(action);
    return item;
}

// The item gets no action here, so closeItem() passes it over unless one is set later.
std::shared_ptr<BarButtonItem> BarButtonItem::withCustomView(std::shared_ptr<View> view)
{
    auto item = std::make_shared<BarButtonItem>();
    item->customView = std::move(view);
    return item;
}

// A system item wins over the title: an item of kind Done shows "Done" whatever its title says.
std::string BarButtonItem::displayTitle() const
{
    switch (systemItem) {
    case SystemItem::Done: return "Done";
    case SystemItem::Cancel: return "Cancel";
    case SystemItem::Edit: return "Edit";
    case SystemItem::Save: return "Save";
    case SystemItem::Add: return "+";
    case SystemItem::Action: return "\u2191";
    case SystemItem::Refresh: return "\u21bb";
    case SystemItem::Stop: return "\u2715";
    case SystemItem::None: break;
    }
    return title;
}

// An explicit name comes first. Items drawn as a symbol then get a word, so Add shows "+" but is
// named "Add"; the others, such as Save, fall through to the text they show.
std::string BarButtonItem::actionName() const
{
    if (!name.empty())
        return name;
    switch (systemItem) {
    case SystemItem::Add: return "Add";
    case SystemItem::Action: return "Share";
    case SystemItem::Refresh: return "Refresh";
    case SystemItem::Stop: return "Stop";
    default: break;
    }
    return displayTitle();
}

// MARK: - View controller

ViewController::ViewController() = default;

ViewController::~ViewController() = default;

// Creates the view on the first call and returns the same one afterwards. m_view is set before
// viewDidLoad runs, so viewDidLoad can call view() without loading again.
std::shared_ptr<View> ViewController::view()
{
    if (!m_view) {
        loadView();
        // An override of loadView may leave the view unset; an empty view stands in, so the lines
        // below and the callers never get null.
        if (!m_view)
            m_view = std::make_shared<View>();
        // The controller owns the view and the view owns this handler, so a strong pointer here
        // would be a cycle that keeps both alive.
        std::weak_ptr<ViewController> weak = weak_from_this();
        m_view->willLayoutHandler = [weak] {
            if (auto self = weak.lock())
                self->viewWillLayoutSubviews();
        };
        viewDidLoad();
    }
    return m_view;
}

void ViewController::setView(std::shared_ptr<View> view)
{
    m_view = std::move(view);
}

void ViewController::loadView()
{
    m_view = std::make_shared<View>(Rect { 0, 0, Window::kDefaultWidth, Window::kDefaultHeight });
}

// The title is copied to both bar items, and an enclosing bar is redrawn only if there is one. A
// title set before the controller joins a container is kept in the items.
void ViewController::setTitle(const std::string& title)
{
    m_title = title;
    m_navigationItem.title = title;
    m_tabBarItem.title = title;
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
    if (auto tabs = tabBarController())
        tabs->updateTabBar();
}

// The search starts at the parent, so a navigation controller never answers with itself, and the
// nearest one wins when several are nested.
std::shared_ptr<NavigationController> ViewController::navigationController() const
{
    for (auto parent = parentViewController(); parent; parent = parent->parentViewController()) {
        if (auto navigation = std::dynamic_pointer_cast<NavigationController>(parent))
            return navigation;
    }
    return nullptr;
}

std::shared_ptr<TabBarController> ViewController::tabBarController() const
{
    for (auto parent = parentViewController(); parent; parent = parent->parentViewController()) {
        if (auto tabs = std::dynamic_pointer_cast<TabBarController>(parent))
            return tabs;
    }
    return nullptr;
}

void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child)
{
    if (!child || child.get() == this)
        return;
    // Leaving the old parent first keeps a controller in one list of children at a time. Adding a
    // child again to the same parent moves it to the end.
    child->removeFromParentViewController();
    child->m_parent = weak_from_this();
    m_children.push_back(child);
}

void ViewController::removeFromParentViewController()
{
    auto parent = parentViewController();
    if (!parent)
        return;
    // The parent's list may hold the last reference; without this one the erase could destroy the
    // controller before m_parent is reset.
    auto keep = shared_from_this();
    auto& list = parent->m_children;
    list.erase(std::remove(list.begin(), list.end(), keep), list.end());
    m_parent.reset();
}

// A controller without a window of its own asks its parent, then its presenter, so a child inside
// a presented screen finds the window by climbing both kinds of link.
std::shared_ptr<Window> ViewController::window() const
{
    if (auto window = m_window.lock())
        return window;
    if (auto parent = parentViewController())
        return parent->window();
    if (auto presenting = m_presenting.lock())
        return presenting->window();
    return nullptr;
}

// The topmost ancestor holds m_presented, m_presenting and the queue of waiting presentations for
// its whole tree.
std::shared_ptr<ViewController> ViewController::presentationRoot()
{
    auto root = shared_from_this();
    while (auto parent = root->parentViewController())
        root = parent;
    return root;
}

std::shared_ptr<ViewController> ViewController::presentedViewController() const
{
    auto* root = this;
    while (auto parent = root->parentViewController())
        root = parent.get();
    return root->m_presented;
}

std::shared_ptr<ViewController> ViewController::presentingViewController() const
{
    auto* root = this;
    while (auto parent = root->parentViewController())
        root = parent.get();
    return root->m_presenting.lock();
}

namespace {
bool coversPresenter(ModalPresentationStyle style)
{
    return style == ModalPresentationStyle::FullScreen;
}
} // namespace

void ViewController::presentViewController(const std::shared_ptr<ViewController>& controller, bool animated, Block completion)
{
    if (!controller)
        return;
    auto root = presentationRoot();
    // A controller can have one place only: under a presenter or inside a parent. A waiting
    // controller has no presenter yet, so the queue is searched separately below.
    if (controller->m_presenting.lock() || controller->parentViewController() || controller == root->m_presented) {
        ZPLog("Attempt to present a view controller that is already presented or contained");
        return;
    }
    // One screen at a time per root: later requests wait in order until the current one is
    // dismissed, and a request for a controller already waiting is dropped with its completion.
    if (root->m_presented) {
        for (const auto& waiting : root->m_pendingPresentations)
            if (waiting.controller == controller)
                return;
        root->m_pendingPresentations.push_back({ controller, animated, std::move(completion) });
        return;
    }
    // The links are set before the view loads, so that viewDidLoad can already reach the presenter
    // and its window.
    root->m_presented = controller;
    controller->m_presenting = root;
    controller->loadViewIfNeeded();
    const auto style = controller->m_modalPresentationStyle;
    // Only a full-screen style hides the presenter; under other styles it stays visible and gets
    // no disappearance calls.
    if (coversPresenter(style))
        root->beginAppearanceTransition(false, animated);
    controller->beginAppearanceTransition(true, animated);
    if (auto window = root->window())
        window->addPresentationLayer(controller, style);
    // The captured pointers keep both controllers alive until the transition ends. Without
    // animation this runs before presentViewController returns.
    auto finish = [root, controller, style, animated, completion = std::move(completion)] {
        controller->endAppearanceTransition();
        if (coversPresenter(style))
            root->endAppearanceTransition();
        (void)animated;
        if (completion)
            completion();
    };
    if (animated)
        Dispatch::main().asyncAfter(transitionDuration(), std::move(finish));
    else
        finish();
}

// What this tree presents goes first; only if there is nothing does the tree itself go, through
// its presenter. If A presents B and B presents C, a call on B removes C, and so does a call on C.
void ViewController::dismissViewControllerAnimated(bool animated, Block completion)
{
    auto root = presentationRoot();
    if (auto presented = root->m_presented) {
        root->finishDismissal(presented, animated, std::move(completion));
        return;
    }
    if (auto presenting = root->m_presenting.lock())
        presenting->finishDismissal(root, animated, std::move(completion));
}

void ViewController::finishDismissal(const std::shared_ptr<ViewController>& presented, bool animated, Block completion)
{
    // A second dismissal during the animation is ignored along with its completion, so the layers
    // and links are taken down once.
    if (presented->m_beingDismissed)
        return;
    auto self = shared_from_this();
    presented->m_beingDismissed = true;
    // Whatever the presented controller presents goes with it.
    std::vector<std::shared_ptr<ViewController>> stack { presented };
    while (stack.back()->m_presented)
        stack.push_back(stack.back()->m_presented);
    const auto style = presented->m_modalPresentationStyle;
    // From the top down: if this controller presents B and B presents C, the stack is B, C and C
    // is told first. If C covered B in full screen, B has already disappeared and its call does
    // nothing.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        (*it)->beginAppearanceTransition(false, animated);
    if (coversPresenter(style))
        beginAppearanceTransition(true, animated);
    // The copied stack owns the dismissed controllers, since resetting m_presented below drops the
    // links that held them.
    auto finish = [self, stack, style, completion = std::move(completion)] {
        auto window = self->window();
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            if (window)
                window->removePresentationLayer(*it);
            (*it)->endAppearanceTransition();
            (*it)->m_presented.reset();
            (*it)->m_presenting.reset();
            (*it)->m_beingDismissed = false;
        }
        self->m_presented.reset();
        if (window)
            window->updateStatusBar();
        if (coversPresenter(style))
            self->endAppearanceTransition();
        // The links are cleared by now, so the completion may present a new screen. That screen
        // then takes the place, and the queue waits for its dismissal.
        if (completion)
            completion();
        self->presentNextPending();
    };
    if (animated)
        Dispatch::main().asyncAfter(transitionDuration(), std::move(finish));
    else
        finish();
}

void ViewController::presentNextPending()
{
    if (m_presented || m_pendingPresentations.empty())
        return;
    auto next = std::move(m_pendingPresentations.front());
    // The entry leaves the queue before it is presented: without animation its completion runs
    // inside the call below and may dismiss it, which comes back here for the next entry.
    m_pendingPresentations.erase(m_pendingPresentations.begin());
    presentViewController(next.controller, next.animated, std::move(next.completion));
}

size_t ViewController::pendingPresentationCount() const
{
    auto* root = this;
    while (auto parent = root->parentViewController())
        root = parent.get();
    return root->m_pendingPresentations.size();
}

// Left items are tried before right ones, in order. An item that is disabled or has no action is
// skipped, so a greyed-out Cancel does not count as a way to close the screen.
std::shared_ptr<BarButtonItem> ViewController::closeItem() const
{
    for (const auto* items : { &m_navigationItem.leftBarButtonItems, &m_navigationItem.rightBarButtonItems }) {
        for (const auto& item : *items) {
            if (!item || !item->enabled || !item->action)
                continue;
            if (item->closesScreen || item->systemItem == SystemItem::Cancel || item->systemItem == SystemItem::Done || item->systemItem == SystemItem::Stop)
                return item;
        }
    }
    return nullptr;
}

// Tries the controller's own close item, then its visible children, and last the dismissal of the
// whole presented screen. Only a controller without a parent reaches the dismissal, so a child
// cannot close the screen before its siblings are asked.
bool ViewController::performCancelAction()
{
    auto keep = shared_from_this();
    if (auto item = closeItem()) {
        // The action is copied because running it may replace the bar items and destroy the
        // function while it runs.
        auto action = item->action;
        action();
        return true;
    }
    for (auto& child : visibleChildren()) {
        if (child->performCancelAction())
            return true;
    }
    if (!parentViewController() && presentingViewController() && !isBeingDismissed()) {
        dismissViewControllerAnimated(true);
        return true;
    }
    return false;
}

// There is no action of its own here: the visible children are asked in order, the first that acts
// ends the search, and false means that none did.
bool ViewController::performDefaultAction()
{
    for (auto& child : visibleChildren()) {
        if (child->performDefaultAction())
            return true;
    }
    return false;
}

bool ViewController::performBackAction()
{
    for (auto& child : visibleChildren()) {
        if (child->performBackAction())
            return true;
    }
    return false;
}

bool ViewController::keyCommand(const KeyPress& key)
{
    for (auto& child : visibleChildren()) {
        if (child->keyCommand(key))
            return true;
    }
    return false;
}

// The count goes up even when the controller is in no window and no bar is updated.
void ViewController::setNeedsStatusBarAppearanceUpdate()
{
    ++m_statusBarUpdates;
    if (auto shownIn = window())
        shownIn->updateStatusBar();
}

void ViewController::setOverrideUserInterfaceStyle(UserInterfaceStyle style)
{
    if (style == m_overrideUserInterfaceStyle)
        return;
    // The flag merges changes made in one turn: setting Light and then Dark queues one pass, which
    // sees Dark.
    m_overrideUserInterfaceStyle = style;
    // Trait changes reach the controllers on the next turn of the loop, as the platform
    // delivers them with its next layout pass, not from inside the setter.
    if (m_traitUpdatePending)
        return;
    m_traitUpdatePending = true;
    std::weak_ptr<ViewController> weak = weak_from_this();
    Dispatch::main().async([weak] {
        if (auto self = weak.lock()) {
            self->m_traitUpdatePending = false;
            self->propagateTraitChange();
        }
    });
}

// The nearest decision wins: the controller's own style, then its parent's, its presenter's, its
// window's, and last the system's. Without an application the answer is light.
TraitCollection ViewController::traitCollection() const
{
    if (m_overrideUserInterfaceStyle != UserInterfaceStyle::Unspecified)
        return { m_overrideUserInterfaceStyle };
    if (auto parent = parentViewController())
        return parent->traitCollection();
    // A presented screen takes its presenter's appearance; the root takes its window's.
    if (auto presenting = m_presenting.lock())
        return presenting->traitCollection();
    if (auto shownIn = m_window.lock(); shownIn && shownIn->overrideUserInterfaceStyle() != UserInterfaceStyle::Unspecified)
        return { shownIn->overrideUserInterfaceStyle() };
    const bool light = Application::exists() ? Application::shared().systemAppearanceIsLight() : true;
    return { light ? UserInterfaceStyle::Light : UserInterfaceStyle::Dark };
}

// Compares the traits now with those last recorded and reports only a real difference; the first
// pass just records them. Going from Light to Dark and back before the pass runs reports nothing.
void ViewController::propagateTraitChange()
{
    auto keep = shared_from_this();
    const TraitCollection now = traitCollection();
    if (m_lastTraits && *m_lastTraits != now) {
        const TraitCollection previous = *m_lastTraits;
        m_lastTraits = now;
        traitCollectionDidChange(previous);
    } else {
        m_lastTraits = now;
    }
    // The loop runs over a copy, since a trait callback may add or remove children.
    for (auto& child : std::vector(m_children))
        child->propagateTraitChange();
    if (m_presented)
        m_presented->propagateTraitChange();
}

// Moves to Appearing or Disappearing, calls the controller's own "will" method and then passes the
// change to the visible children. A repeated call in the same direction stops before the children,
// but a transition may turn round halfway, from Disappearing to Appearing.
void ViewController::beginAppearanceTransition(bool appearing, bool animated)
{
    auto keep = shared_from_this();
    m_lastAppearanceAnimated = animated;
    if (appearing) {
        if (m_appearance == Appearance::Appeared || m_appearance == Appearance::Appearing)
            return;
        m_appearance = Appearance::Appearing;
        loadViewIfNeeded();
        // Records the starting traits, so that a later pass has something to compare with and the
        // first appearance is not reported as a change.
        if (!m_lastTraits)
            m_lastTraits = traitCollection();
        viewWillAppear(animated);
        // Screens set their bar items as they appear; the bar shows those, not the earlier ones.
        if (auto navigation = navigationController(); navigation && navigation->topViewController().get() == this)
            navigation->updateNavigationBar();
    } else {
        if (m_appearance == Appearance::Disappeared || m_appearance == Appearance::Disappearing)
            return;
        m_appearance = Appearance::Disappearing;
        viewWillDisappear(animated);
    }
    for (auto& child : visibleChildren())
        child->beginAppearanceTransition(appearing, animated);
}

// The state left by the begin call chooses between viewDidAppear and viewDidDisappear. In a
// settled state nothing is called, so an extra end does no harm.
void ViewController::endAppearanceTransition()
{
    auto keep = shared_from_this();
    if (m_appearance == Appearance::Appearing) {
        m_appearance = Appearance::Appeared;
        viewDidAppear(m_lastAppearanceAnimated);
    } else if (m_appearance == Appearance::Disappearing) {
        m_appearance = Appearance::Disappeared;
        viewDidDisappear(m_lastAppearanceAnimated);
    } else {
        return;
    }
    for (auto& child : visibleChildren())
        child->endAppearanceTransition();
}

} // namespace tessaline::ui
