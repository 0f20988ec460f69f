#pragma once
// The navigation bar and the tab bar. Both draw like the phone's: an opaque bar fills with its
// background image or colour (or bar tint); a translucent bar without either shows the
// platform's light or dark bar material, chosen by the bar style.

#include "platform/ui/ViewController.h"

#include <map>

namespace tessaline::ui {

enum class BarStyle { Default = 0, Black = 1 };

struct TextAttributes {
    std::optional<Color> foregroundColor;
    bool operator==(const TextAttributes&) const = default;
};

class NavigationBar : public View {
public:
    // The bar is this high; the status bar strip above it is part of the window's top area.
    static constexpr double kHeight = 44;
    static constexpr double kLargeTitleHeight = 52;

    NavigationBar();
    BarStyle barStyle() const { return m_barStyle; }
    void setBarStyle(BarStyle style) { m_barStyle = style; refresh(); }
    bool isTranslucent() const { return m_translucent; }
    void setTranslucent(bool translucent) { m_translucent = translucent; refresh(); }
    std::optional<Color> barTintColor() const { return m_barTintColor; }
    void setBarTintColor(std::optional<Color> color) { m_barTintColor = color; refresh(); }
    // A null image: none set (the bar shows its colour or material); an empty one: draws nothing.
    Image backgroundImage() const { return m_backgroundImage; }
    void setBackgroundImage(const Image& image) { m_backgroundImage = image; refresh(); }
    Image shadowImage() const { return m_shadowImage; }
    void setShadowImage(const Image& image) { m_shadowImage = image; refresh(); }
    // Whether a background colour was set (clear by default means "none").
    void clearBackgroundColor();
    bool hasBackgroundColor() const { return m_hasBackgroundColor; }
    void setBackgroundColor(const Color& color) override;
    void setTintColor(const Color& color) override;
    TextAttributes titleTextAttributes() const { return m_titleAttributes; }
    void setTitleTextAttributes(const TextAttributes& attributes) { m_titleAttributes = attributes; refresh(); }
    TextAttributes largeTitleTextAttributes() const { return m_largeTitleAttributes; }
    void setLargeTitleTextAttributes(const TextAttributes& attributes) { m_largeTitleAttributes = attributes; refresh(); }
    bool prefersLargeTitles() const { return m_prefersLargeTitles; }
    void setPrefersLargeTitles(bool prefers);
    // Large titles show when preferred and the top item does not refuse them; the bar then
    // grows by kLargeTitleHeight.
    bool showsLargeTitle() const;
    double preferredHeight() const { return kHeight + (showsLargeTitle() ? kLargeTitleHeight : 0); }
    std::shared_ptr<Label> largeTitleLabel() const { return m_largeTitleLabel; }
    // Told when preferredHeight changes (the navigation controller lays out again).
    std::function<void()> onPreferredHeightChange;

    // What the bar shows: the title, the back button and the bar button items of the top item.
    void showItem(const NavigationItem& item, const std::string& backTitle, std::function<void()> back);
    std::string titleText() const;
    std::shared_ptr<Label> titleLabel() const { return m_titleLabel; }
    std::shared_ptr<Button> backButton() const { return m_backButton; }
    const std::vector<std::shared_ptr<Button>>& rightButtons() const { return m_rightButtons; }
    const std::vector<std::shared_ptr<Button>>& leftButtons() const { return m_leftButtons; }
    // The colour the bar's fill shows at its centre (for tests and snapshots).
    Color effectiveFillColor() const;
    // The colour the title is drawn in.
    Color effectiveTitleColor() const;
    void layoutSubviews() override;

protected:
    void paint(Painter& painter) override;

private:
    void refresh();
    std::shared_ptr<Button> makeItemButton(const std::shared_ptr<BarButtonItem>& item);
    BarStyle m_barStyle = BarStyle::Default;
    bool m_translucent = true;
    std::optional<Color> m_barTintColor;
    Image m_backgroundImage;
    Image m_shadowImage;
    bool m_hasBackgroundColor = false;
    TextAttributes m_titleAttributes;
    TextAttributes m_largeTitleAttributes;
    bool m_prefersLargeTitles = false;
    std::shared_ptr<Label> m_titleLabel;
    std::shared_ptr<Label> m_largeTitleLabel;
    LargeTitleDisplayMode m_largeTitleMode = LargeTitleDisplayMode::Automatic;
    std::shared_ptr<Button> m_backButton;
    std::vector<std::shared_ptr<Button>> m_leftButtons;
    std::vector<std::shared_ptr<Button>> m_rightButtons;
    // What each item shows, in the items' order: its button or its own view.
    std::vector<std::shared_ptr<View>> m_leftItemViews;
    std::vector<std::shared_ptr<View>> m_rightItemViews;
};

class TabBar : public View {
public:
    static constexpr double kHeight = 49;
    TabBar();
    BarStyle barStyle() const { return m_barStyle; }
    void setBarStyle(BarStyle style) { m_barStyle = style; refresh(); }
    bool isTranslucent() const { return m_translucent; }
    void setTranslucent(bool translucent) { m_translucent = translucent; refresh(); }
    std::optional<Color> barTintColor() const { return m_barTintColor; }
    void setBarTintColor(std::optional<Color> color) { m_barTintColor = color; refresh(); }
    void setTintColor(const Color& color) override;
    Color unselectedItemTintColor() const { return m_unselectedTint; }
    void setUnselectedItemTintColor(const Color& color) { m_unselectedTint = color; refresh(); }

    void setItems(const std::vector<TabBarItem>& items, size_t selectedIndex, std::function<void(size_t)> onSelect);
    const std::vector<TabBarItem>& items() const { return m_items; }
    size_t selectedIndex() const { return m_selectedIndex; }
    const std::vector<std::shared_ptr<Button>>& itemButtons() const { return m_buttons; }
    Color effectiveFillColor() const;
    // Whether the bar draws fully opaque.
    bool isOpaque() const { return effectiveFillColor().alpha >= 1.0; }
    void layoutSubviews() override;

protected:
    void paint(Painter& painter) override;

private:
    void refresh();
    BarStyle m_barStyle = BarStyle::Default;
    bool m_translucent = true;
    std::optional<Color> m_barTintColor;
    Color m_unselectedTint = Color::grayColor();
    std::vector<TabBarItem> m_items;
    size_t m_selectedIndex = 0;
    std::vector<std::shared_ptr<Button>> m_buttons;
    std::vector<std::shared_ptr<Label>> m_badges;
};

class NavigationController : public ViewController {
public:
    explicit NavigationController(std::shared_ptr<ViewController> root = nullptr);
    static std::shared_ptr<NavigationController> withRoot(std::shared_ptr<ViewController> root)
    {
        return std::make_shared<NavigationController>(std::move(root));
    }

    void loadView() override;
    std::shared_ptr<NavigationBar> navigationBar();
    bool isNavigationBarHidden() const { return m_barHidden; }
    void setNavigationBarHidden(bool hidden, bool animated = false);

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
    std::shared_ptr<ViewController> topViewController() const;
    void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers, bool animated = false);
    void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
    std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
    void popToRootViewControllerAnimated(bool animated);
    // Refreshes the bar from the top controller's navigation item.
    void updateNavigationBar();
    // A presented stack that its first screen gives no way out of: the bar shows a "Close"
    // item on the left of the first screen, unless that screen has left items of its own.
    void setShowsCloseItem(bool shows);
    bool showsCloseItem() const { return m_showsCloseItem; }
    std::shared_ptr<BarButtonItem> closeBarItem() const { return m_closeItem; }

    std::vector<std::shared_ptr<ViewController>> visibleChildren() const override;
    StatusBarStyle preferredStatusBarStyle() const override;
    bool performBackAction() override;

private:
    void layout();
    bool m_showsCloseItem = false;
    // The screen an animated push is bringing in; a second push of the same kind of screen
    // meanwhile (a double click) is the same request and is ignored.
    std::weak_ptr<ViewController> m_pushInFlight;
    std::shared_ptr<BarButtonItem> m_closeItem;
    void transition(const std::shared_ptr<ViewController>& from, const std::shared_ptr<ViewController>& to, bool animated,
        std::vector<std::shared_ptr<ViewController>> removed);
    std::shared_ptr<NavigationBar> m_bar;
    std::shared_ptr<View> m_content;
    std::shared_ptr<View> m_statusArea;
    bool m_barHidden = false;
    std::shared_ptr<ViewController> m_initialRoot;
};

class TabBarController : public ViewController {
public:
    TabBarController();
    void loadView() override;
    std::shared_ptr<TabBar> tabBar();
    void setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers);
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return childViewControllers(); }
    size_t selectedIndex() const { return m_selectedIndex; }
    void setSelectedIndex(size_t index);
    std::shared_ptr<ViewController> selectedViewController() const;
    // Refreshes the bar's items from the controllers' tab bar items.
    void updateTabBar();
    // Called after the user picked a tab (not when code selects one).
    std::function<void(size_t)> didSelect;

    std::vector<std::shared_ptr<ViewController>> visibleChildren() const override;
    StatusBarStyle preferredStatusBarStyle() const override;
    // Ctrl+1 ... Ctrl+9 choose the tab at that position while nothing is presented.
    bool keyCommand(const KeyPress& key) override;

private:
    void layout();
    std::shared_ptr<TabBar> m_tabBar;
    std::shared_ptr<View> m_content;
    size_t m_selectedIndex = 0;
};

} // namespace tessaline::ui
