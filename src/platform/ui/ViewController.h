#pragma once
// View controllers: a screen's life cycle, its place among containers (navigation, tab bar)
// and modal presentation. Controllers are shared objects, always made with std::make_shared,
// and live on the main thread only.

#include "platform/Dispatch.h"
#include "platform/ui/View.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::ui {

class NavigationController;
class TabBarController;
class Window;

enum class UserInterfaceStyle { Unspecified = 0, Light = 1, Dark = 2 };
enum class StatusBarStyle { Default = 0, LightContent = 1, DarkContent = 3 };
enum class ModalPresentationStyle { FullScreen = 0, PageSheet = 1, FormSheet = 2, OverFullScreen = 5, Automatic = -2 };

struct TraitCollection {
    UserInterfaceStyle userInterfaceStyle = UserInterfaceStyle::Light;
    bool operator==(const TraitCollection&) const = default;
};

enum class SystemItem { None = -1, Done = 0, Cancel = 1, Edit = 2, Save = 3, Add = 4, Action = 9, Refresh = 13, Stop = 14 };

// A button of a navigation bar: a text, an image or a system kind.
struct BarButtonItem {
    std::string title;
    Image image;
    SystemItem systemItem = SystemItem::None;
    bool enabled = true;
    std::optional<Color> tintColor;
    int tag = 0;
    std::function<void()> action;
    // The item closes the screen it sits on (Escape uses it as that screen's cancel).
    bool closesScreen = false;
    // A view the bar shows in the item's place, at the size it asks for (see View::sizeThatFits).
    std::shared_ptr<View> customView;

    static std::shared_ptr<BarButtonItem> withTitle(std::string title, std::function<void()> action);
    static std::shared_ptr<BarButtonItem> withImage(Image image, std::function<void()> action);
    static std::shared_ptr<BarButtonItem> withSystemItem(SystemItem item, std::function<void()> action);
    static std::shared_ptr<BarButtonItem> withCustomView(std::shared_ptr<View> view);
    // What the item does, in words, for an item that shows only an image or a glyph: its
    // tooltip and accessible name. Empty: the system kind's own name ("Add", "Share", ...).
    std::string name;

    // The text shown for a system kind ("Done", "Cancel", ...).
    std::string displayTitle() const;
    // The words naming the item's action: `name`, else the system kind's name, else the title.
    std::string actionName() const;
};

enum class LargeTitleDisplayMode { Automatic = 0, Always = 1, Never = 2 };

struct NavigationItem {
    std::string title;
    std::vector<std::shared_ptr<BarButtonItem>> leftBarButtonItems;
    std::vector<std::shared_ptr<BarButtonItem>> rightBarButtonItems;
    bool hidesBackButton = false;
    LargeTitleDisplayMode largeTitleDisplayMode = LargeTitleDisplayMode::Automatic;
    std::shared_ptr<View> titleView;

    void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) { leftBarButtonItems = { std::move(item) }; }
    void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) { rightBarButtonItems = { std::move(item) }; }
    std::shared_ptr<BarButtonItem> rightBarButtonItem() const { return rightBarButtonItems.empty() ? nullptr : rightBarButtonItems.front(); }
    std::shared_ptr<BarButtonItem> leftBarButtonItem() const { return leftBarButtonItems.empty() ? nullptr : leftBarButtonItems.front(); }
};

struct TabBarItem {
    std::string title;
    Image image;
    Image selectedImage;
    std::optional<std::string> badgeValue;
    int tag = 0;
};

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController();
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The root view, loaded on first use: loadView, then viewDidLoad.
    std::shared_ptr<View> view();
    bool isViewLoaded() const { return m_view != nullptr; }
    void setView(std::shared_ptr<View> view);
    void loadViewIfNeeded() { view(); }

    // Life cycle; overrides call the base.
    virtual void loadView();
    virtual void viewDidLoad() { }
    virtual void viewWillAppear(bool animated) { (void)animated; }
    virtual void viewDidAppear(bool animated) { (void)animated; }
    virtual void viewWillDisappear(bool animated) { (void)animated; }
    virtual void viewDidDisappear(bool animated) { (void)animated; }
    virtual void viewWillLayoutSubviews() { }
    // Whether the view is between viewDidAppear and viewWillDisappear.
    bool isOnScreen() const { return m_appearance == Appearance::Appeared || m_appearance == Appearance::Appearing; }

    std::string title() const { return m_title; }
    void setTitle(const std::string& title);
    NavigationItem& navigationItem() { return m_navigationItem; }
    TabBarItem& tabBarItem() { return m_tabBarItem; }

    std::shared_ptr<ViewController> parentViewController() const { return m_parent.lock(); }
    std::shared_ptr<NavigationController> navigationController() const;
    std::shared_ptr<TabBarController> tabBarController() const;
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return m_children; }
    void addChildViewController(const std::shared_ptr<ViewController>& child);
    void removeFromParentViewController();

    // Modal presentation. The presentation belongs to the root of this controller's
    // container chain, as on the phone. A presentation asked for while that root already
    // presents a screen waits, and is shown once that screen is dismissed.
    ModalPresentationStyle modalPresentationStyle() const { return m_modalPresentationStyle; }
    void setModalPresentationStyle(ModalPresentationStyle style) { m_modalPresentationStyle = style; }
    void presentViewController(const std::shared_ptr<ViewController>& controller, bool animated, Block completion = nullptr);
    // Dismisses what this controller presents, or this controller when it is itself presented.
    void dismissViewControllerAnimated(bool animated, Block completion = nullptr);
    std::shared_ptr<ViewController> presentedViewController() const;
    std::shared_ptr<ViewController> presentingViewController() const;
    bool isBeingDismissed() const { return m_beingDismissed; }

    virtual StatusBarStyle preferredStatusBarStyle() const { return StatusBarStyle::Default; }
    void setNeedsStatusBarAppearanceUpdate();
    int statusBarAppearanceUpdates() const { return m_statusBarUpdates; }

    bool extendedLayoutIncludesOpaqueBars() const { return m_extendedLayoutIncludesOpaqueBars; }
    void setExtendedLayoutIncludesOpaqueBars(bool includes) { m_extendedLayoutIncludesOpaqueBars = includes; }

    // Appearance: the override when set, else the parent's or the system's. A new override
    // reaches traitCollectionDidChange on the next turn of the main loop.
    UserInterfaceStyle overrideUserInterfaceStyle() const { return m_overrideUserInterfaceStyle; }
    void setOverrideUserInterfaceStyle(UserInterfaceStyle style);
    TraitCollection traitCollection() const;
    virtual void traitCollectionDidChange(const TraitCollection& previous) { (void)previous; }
    // Sends traitCollectionDidChange down the tree when the effective traits changed.
    void propagateTraitChange();

    // Appearance transitions; containers call them on their children.
    void beginAppearanceTransition(bool appearing, bool animated);
    void endAppearanceTransition();
    // The child whose appearance follows this controller's (containers override).
    virtual std::vector<std::shared_ptr<ViewController>> visibleChildren() const { return {}; }

    std::shared_ptr<Window> window() const;

    // The keyboard. Escape on a presented screen: its cancel (a close or cancel item of its
    // bar, else a plain dismissal); true when the screen took it.
    virtual bool performCancelAction();
    // Enter with no focused control: the screen's default button, if it has one.
    virtual bool performDefaultAction();
    // Alt+Left, or Backspace outside a text field: the visible navigation stack goes back one
    // screen; true when one did.
    virtual bool performBackAction();
    // Other keys (shortcuts); the base offers them to the visible children.
    virtual bool keyCommand(const KeyPress& key);
    // The item of this screen's navigation item that closes the screen, if any.
    std::shared_ptr<BarButtonItem> closeItem() const;
    // Presentations waiting for the current one to be dismissed, oldest first.
    size_t pendingPresentationCount() const;

protected:
    friend class Window;
    std::weak_ptr<Window> m_window;
    struct PendingPresentation {
        std::shared_ptr<ViewController> controller;
        bool animated = true;
        Block completion;
    };

private:
    enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
    std::shared_ptr<ViewController> presentationRoot();
    void presentNextPending();
    void finishPresentation(bool animated, Block completion);
    void finishDismissal(const std::shared_ptr<ViewController>& presented, bool animated, Block completion);

    std::shared_ptr<View> m_view;
    std::string m_title;
    NavigationItem m_navigationItem;
    TabBarItem m_tabBarItem;
    std::weak_ptr<ViewController> m_parent;
    std::vector<std::shared_ptr<ViewController>> m_children;
    std::shared_ptr<ViewController> m_presented;
    std::weak_ptr<ViewController> m_presenting;
    std::vector<PendingPresentation> m_pendingPresentations;
    ModalPresentationStyle m_modalPresentationStyle = ModalPresentationStyle::Automatic;
    bool m_beingDismissed = false;
    Appearance m_appearance = Appearance::Disappeared;
    bool m_lastAppearanceAnimated = false;
    int m_statusBarUpdates = 0;
    bool m_extendedLayoutIncludesOpaqueBars = false;
    UserInterfaceStyle m_overrideUserInterfaceStyle = UserInterfaceStyle::Unspecified;
    std::optional<TraitCollection> m_lastTraits;
    bool m_traitUpdatePending = false;
};

} // namespace tessaline::ui
