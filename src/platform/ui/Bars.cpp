/*
 * Draws and lays out a navigation bar and a tab bar, and runs the two container controllers that
 * own them: one shows the top of a stack of child controllers, the other the selected child of a
 * set. A change of children alters the child list first, then swaps views in a content view and
 * rebuilds the bar from the child's item. Rebuilding ends in a recolour and a layout pass, and a
 * changed navigation bar height comes back to its controller through a callback that lays out
 * again. The bars and content views are created in loadView(), so changes made earlier are just
 * recorded and take effect when the view loads.
 */
#include "platform/ui/Bars.h"

#include "platform/ui/Appearance.h"
#include "platform/ui/Application.h"

#include <QWidget>

#include <algorithm>
#include <typeinfo>

namespace tessaline::ui {

namespace {
// Whether a bar draws the dark material: as the application's appearance is, once it has told
// one (its titles are drawn in that appearance's colours, so a light title never sits on a light
// bar, whatever style the bar was last given), else as its style says.
bool drawsDark(BarStyle style)
{
    // With no appearance told, Black gives dark; once darkCards holds false, even a Black bar
    // draws light.
    return appearance().darkCards.value_or(style == BarStyle::Black);
}

// The platform's bar material when nothing else fills a bar.
Color material(BarStyle style, bool translucent)
{
    // A translucent bar lets 15% of what lies under the material through.
    const double alpha = translucent ? 0.85 : 1.0;
    return drawsDark(style) ? Color::white(0.11, alpha) : Color::white(0.97, alpha);
}

// `top` drawn over `bottom`.
Color over(const Color& top, const Color& bottom)
{
    // The lower colour counts just where the upper lets it through: 0.85 over an opaque colour
    // gives 0.85 + 1 * 0.15 = 1, and 0.85 over clear stays 0.85.
    const double alpha = top.alpha + bottom.alpha * (1 - top.alpha);
    // Two fully clear colours would make mix() divide by zero.
    if (alpha <= 0)
        return Color::clearColor();
    // Channels are not premultiplied, so each is weighted by its alpha and divided by the
    // resulting alpha. White 0.97 at 0.85 over opaque black comes to 0.97 * 0.85 / 1, about 0.82.
    auto mix = [&](double t, double b) { return (t * top.alpha + b * bottom.alpha * (1 - top.alpha)) / alpha; };
    return { mix(top.red, bottom.red), mix(top.green, bottom.green), mix(top.blue, bottom.blue), alpha };
}
} // namespace

// MARK: - Navigation bar

namespace {
// Narrower than this, a centred title gives way to one between the bar's items.
constexpr double kMinimumCentredTitleWidth = 120;
} // namespace

NavigationBar::NavigationBar()
{
    // paint() fills upwards from minus this same height, so the offset and the fill area have to
    // change together.
    setWidgetOriginOffset(Window::kStatusBarHeight);
}

void NavigationBar::clearBackgroundColor()
{
    m_hasBackgroundColor = false;
    // Calls the base version on purpose: this class's own setBackgroundColor() would turn the flag
    // on again.
    View::setBackgroundColor(Color::clearColor());
    refresh();
}

void NavigationBar::setBackgroundColor(const Color& color)
{
    m_hasBackgroundColor = true;
    View::setBackgroundColor(color);
    refresh();
}

void NavigationBar::setTintColor(const Color& color)
{
    View::setTintColor(color);
    refresh();
}

// The height is taken before and after the change, and the listener hears of it just when the two
// differ. The callback comes last so that it finds the bar already recoloured and laid out.
void NavigationBar::setPrefersLargeTitles(bool prefers)
{
    const double before = preferredHeight();
    m_prefersLargeTitles = prefers;
    refresh();
    layoutSubviews();
    if (before != preferredHeight() && onPreferredHeightChange)
        onPreferredHeightChange();
}

bool NavigationBar::showsLargeTitle() const
{
    // Both must agree: the bar has to prefer large titles, and the shown item can still refuse
    // with Never.
    return m_prefersLargeTitles && m_largeTitleMode != LargeTitleDisplayMode::Never;
}

// Picks one layer to lay over the background colour: the background image if one is set, else the
// bar tint, else the platform material. A null image means none was set, while an empty image that
// is not null suppresses the material. The image counts as a single colour, that of its top left
// pixel, and fills the whole bar.
Color NavigationBar::effectiveFillColor() const
{
    Color fill = m_hasBackgroundColor ? backgroundColor() : Color::clearColor();
    if (!m_backgroundImage.isNull()) {
        // A background image replaces the material; an empty one draws nothing.
        if (!m_backgroundImage.isEmpty())
            fill = over(m_backgroundImage.pixelColor(0, 0), fill);
        return fill;
    }
    // Translucency scales the tint's own alpha instead of replacing it: an alpha of 1 becomes 0.85
    // and 0.5 becomes 0.425.
    if (m_barTintColor)
        return over(m_barTintColor->withAlpha(m_translucent ? 0.85 * m_barTintColor->alpha : m_barTintColor->alpha), fill);
    return over(material(m_barStyle, m_translucent), fill);
}

// An explicit title colour wins. Otherwise the choice follows drawsDark(), the same test the
// material uses, so the title contrasts with the material.
Color NavigationBar::effectiveTitleColor() const
{
    if (m_titleAttributes.foregroundColor)
        return *m_titleAttributes.foregroundColor;
    return drawsDark(m_barStyle) ? Color::whiteColor() : Color::blackColor();
}

std::string NavigationBar::titleText() const
{
    // The label is made by the first showItem(); until then the title reads as empty.
    return m_titleLabel ? m_titleLabel->text() : std::string();
}

void NavigationBar::paint(Painter& painter)
{
    // The fill reaches up under the status bar strip, as the phone's bars do.
    const Rect area { 0, -Window::kStatusBarHeight, bounds().width, bounds().height + Window::kStatusBarHeight };
    painter.fillRect(area, effectiveFillColor());
    // A null shadow image draws the default half-point line, an empty one draws no line at all,
    // and a real one is drawn one point high along the bottom edge.
    if (m_shadowImage.isNull())
        painter.fillRect({ 0, bounds().height - 0.5, bounds().width, 0.5 }, Color::white(0, 0.3));
    else if (!m_shadowImage.isEmpty())
        painter.drawImage({ 0, bounds().height - 1, bounds().width, 1 }, m_shadowImage);
}

std::shared_ptr<Button> NavigationBar::makeItemButton(const std::shared_ptr<BarButtonItem>& item)
{
    auto button = std::make_shared<Button>();
    // An image takes the place of the title, so a button with an image has no text of its own.
    button->setTitle(item->image.isEmpty() ? item->displayTitle() : std::string());
    if (!item->image.isEmpty())
        button->setImage(item->image);
    // An image or a glyph says nothing by itself: its tooltip and accessible name do.
    const std::string shown = button->currentTitle();
    // Compared with the visible title so that a tooltip does not merely repeat what the button
    // already says.
    const std::string words = item->actionName();
    if (!words.empty() && words != shown) {
        button->widget()->setToolTip(QString::fromStdString(words));
        button->widget()->setAccessibleName(QString::fromStdString(words));
    }
    button->setEnabled(item->enabled);
    button->setTag(item->tag);
    // The item's own tint goes before the bar's.
    button->setTitleColor(item->tintColor.value_or(tintColor()));
    // The button holds its item: a screen may replace its items (in viewWillAppear, say) while
    // the bar still shows the earlier ones, and a click on those must still act.
    button->addTarget(ControlEvent::TouchUpInside, [item] {
        // Asked again at the click, since the item may have been disabled after the button took
        // its state.
        if (item->enabled && item->action)
            item->action();
    });
    return button;
}

// Makes the bar show one item. The two title labels are created once and reused, while the back
// button and the item views are taken down and built anew on each call. A null back function means
// there is nothing to go back to.
void NavigationBar::showItem(const NavigationItem& item, const std::string& backTitle, std::function<void()> back)
{
    if (!m_titleLabel) {
        m_titleLabel = std::make_shared<Label>();
        m_titleLabel->setTextAlignment(TextAlignment::Center);
        m_titleLabel->setFont(Font::boldSystemFontOfSize(17));
        addSubview(m_titleLabel);
    }
    m_titleLabel->setText(item.title);
    if (!m_largeTitleLabel) {
        m_largeTitleLabel = std::make_shared<Label>();
        m_largeTitleLabel->setFont(Font::boldSystemFontOfSize(34));
        addSubview(m_largeTitleLabel);
    }
    m_largeTitleLabel->setText(item.title);
    // Must be read before the item's large title mode is stored, or a change of height could not
    // be noticed below.
    const double before = preferredHeight();
    m_largeTitleMode = item.largeTitleDisplayMode;
    // Old views leave the bar before new ones are added, so a custom view used by both the old and
    // the new item ends up attached.
    for (auto& view : m_leftItemViews)
        view->removeFromSuperview();
    for (auto& view : m_rightItemViews)
        view->removeFromSuperview();
    if (m_backButton)
        m_backButton->removeFromSuperview();
    m_leftButtons.clear();
    m_rightButtons.clear();
    m_leftItemViews.clear();
    m_rightItemViews.clear();
    m_backButton.reset();
    // The back button gives way to an item that has left buttons of its own or asks for it to be
    // hidden.
    if (back && !item.hidesBackButton && item.leftBarButtonItems.empty()) {
        m_backButton = std::make_shared<Button>();
        // The label is the previous page's title, or "Back" when that title is empty.
        m_backButton->setTitle("\u2039 " + (backTitle.empty() ? std::string("Back") : backTitle));
        m_backButton->addTarget(ControlEvent::TouchUpInside, std::move(back));
        addSubview(m_backButton);
    }
    // An item shows its own view when it has one, else a button made for it.
    auto show = [this](const std::shared_ptr<BarButtonItem>& barItem, std::vector<std::shared_ptr<Button>>& buttons,
                    std::vector<std::shared_ptr<View>>& views) {
        if (barItem->customView) {
            views.push_back(barItem->customView);
        } else {
            // A made button goes into both lists: the view list, which layoutSubviews() walks,
            // also holds custom views, so the two lists can differ in length.
            buttons.push_back(makeItemButton(barItem));
            views.push_back(buttons.back());
        }
        addSubview(views.back());
    };
    for (auto& barItem : item.leftBarButtonItems)
        show(barItem, m_leftButtons, m_leftItemViews);
    for (auto& barItem : item.rightBarButtonItems)
        show(barItem, m_rightButtons, m_rightItemViews);
    refresh();
    layoutSubviews();
    // Runs once labels, buttons and frames are in place, because the listener may lay out the bar
    // again straight away.
    if (before != preferredHeight() && onPreferredHeightChange)
        onPreferredHeightChange();
}

void NavigationBar::refresh()
{
    if (m_titleLabel)
        m_titleLabel->setTextColor(effectiveTitleColor());
    if (m_largeTitleLabel) {
        // A large title without a colour of its own takes the ordinary title's colour.
        const auto large = m_largeTitleAttributes.foregroundColor;
        m_largeTitleLabel->setTextColor(large ? *large : effectiveTitleColor());
    }
    if (m_backButton)
        m_backButton->setTitleColor(tintColor());
    // The fill is worked out in paint(), so a new colour shows after a repaint.
    widget()->update();
}

// Two cursors, left and right, move towards each other as views are placed from the outside in,
// and the title gets what remains. The back button comes first on the left, and the first right
// item sits nearest the right edge.
void NavigationBar::layoutSubviews()
{
    // Buttons and the ordinary title stay in the top kHeight of the bar, even when a large title
    // makes the bar taller.
    const double width = bounds().width, height = std::min(bounds().height, kHeight);
    double left = 8, right = width - 8;
    auto place = [&](const std::shared_ptr<View>& view, bool onLeft) {
        double w = 0, h = height;
        if (std::dynamic_pointer_cast<Button>(view)) {
            // A button's whole title while it takes no more than a third of the bar (a phone's
            // width of 120 points at the least).
            const double most = std::max(120.0, width / 3);
            // In a bar 390 wide the limit is 130; in one 320 wide a third would be about 107, so
            // the limit is 120.
            w = std::min(most, view->sizeThatFits({ most, height }).width);
        } else {
            // A view of its own takes the size it asks for within the room left, centred on
            // the bar's height.
            const double room = std::max(0.0, right - left);
            const Size wanted = view->sizeThatFits({ room, height });
            w = std::min(wanted.width, room);
            // A view that names no height gets the full height of the row.
            h = wanted.height > 0 ? std::min(wanted.height, height) : height;
        }
        const double y = (height - h) / 2;
        if (onLeft) {
            view->setFrame({ left, y, w, h });
            // The 4 is the gap to the next view: a button 60 wide placed at 8 moves the cursor to
            // 72.
            left += w + 4;
        } else {
            // The right cursor moves before the frame is set, since it marks the view's right
            // edge: from 382, a view 50 wide lands at 332 and the next one ends at 328.
            right -= w;
            view->setFrame({ right, y, w, h });
            right -= 4;
        }
    };
    if (m_backButton)
        place(m_backButton, true);
    for (auto& view : m_leftItemViews)
        place(view, true);
    for (auto& view : m_rightItemViews)
        place(view, false);
    if (m_titleLabel) {
        // Centred on the bar; when the items leave too little room for that, the title takes
        // the room between them instead.
        const double inset = std::max(left, width - right);
        // Taking the wider side's inset on both sides keeps the title centred: width 390, left 72
        // and right 328 give an inset of 72 and a title 246 wide. With width 320, left 120 and
        // right 260 that leaves 80, below the minimum, so the title runs from 120 to 260 off
        // centre.
        Rect titleFrame { inset, 0, std::max(0.0, width - 2 * inset), height };
        if (titleFrame.width < kMinimumCentredTitleWidth)
            titleFrame = { left, 0, std::max(0.0, right - left), height };
        m_titleLabel->setFrame(titleFrame);
        // The two labels are hidden by opposite tests, so one title shows at a time.
        m_titleLabel->setHidden(showsLargeTitle());
    }
    if (m_largeTitleLabel) {
        m_largeTitleLabel->setHidden(!showsLargeTitle());
        // The large title has its own row directly below the one with the buttons.
        m_largeTitleLabel->setFrame({ 16, kHeight, std::max(0.0, width - 32), kLargeTitleHeight });
    }
}

// MARK: - Tab bar

namespace {
// A tab: its icon above its title, both in the title's colour (the icon is a template whose
// shape takes the tint of the selected tab or the colour of the others).
class TabBarButton final : public Button {
public:
    static constexpr double kIconSide = 24;
    void setTemplateImage(const Image& image)
    {
        m_template = image;
        // Drops the icon tinted from the previous image, so that the next paint makes a new one.
        m_tinted = {};
        widget()->update();
    }
    void layoutSubviews() override
    {
        // The base lays out first; the title's frame is then replaced so that the text sits under
        // the icon. In a button 50 high it starts at 29 and is 20 high. Without an icon the base
        // layout stands.
        Button::layoutSubviews();
        if (!m_template.isEmpty())
            titleLabel()->setFrame({ 0, 4 + kIconSide + 1, bounds().width, std::max(0.0, bounds().height - kIconSide - 6) });
    }

protected:
    void paint(Painter& painter) override
    {
        // Goes straight to View's paint, then adds the icon; the title is a label with its own
        // frame.
        View::paint(painter);
        if (m_template.isEmpty())
            return;
        const Color color = currentTitleColor();
        // The tinted copy is kept between paints and remade just when it is missing or the title
        // colour has changed, as it does when the tab is selected or left.
        if (m_tinted.isNull() || !(m_tintedColor == color)) {
            m_tinted = m_template.tinted(color);
            m_tintedColor = color;
        }
        painter.drawImage({ (bounds().width - kIconSide) / 2, 4, kIconSide, kIconSide }, m_tinted);
    }

private:
    Image m_template;
    Image m_tinted;
    Color m_tintedColor;
};
} // namespace

TabBar::TabBar() = default;

void TabBar::setTintColor(const Color& color)
{
    View::setTintColor(color);
    refresh();
}

Color TabBar::effectiveFillColor() const
{
    const Color base = backgroundColor();
    if (m_barTintColor)
        return over(m_barTintColor->withAlpha(m_translucent ? 0.85 * m_barTintColor->alpha : m_barTintColor->alpha), base);
    // The material or the tint is laid over the bar's background colour, which shows through in
    // part when the bar is translucent.
    return over(material(m_barStyle, m_translucent), base);
}

void TabBar::paint(Painter& painter)
{
    painter.fillRect(bounds(), effectiveFillColor());
    // The separating line is on the top edge here, where the bar meets the content.
    painter.fillRect({ 0, 0, bounds().width, 0.5 }, Color::white(0, 0.3));
}

// Rebuilds the tabs from scratch. Buttons, badges and items share one index, which is also the
// number handed to onSelect, so the lists must stay equal in length and order.
void TabBar::setItems(const std::vector<TabBarItem>& items, size_t selectedIndex, std::function<void(size_t)> onSelect)
{
    for (auto& button : m_buttons)
        button->removeFromSuperview();
    for (auto& badge : m_badges)
        badge->removeFromSuperview();
    m_buttons.clear();
    m_badges.clear();
    m_items = items;
    m_selectedIndex = selectedIndex;
    for (size_t index = 0; index < items.size(); ++index) {
        auto button = std::make_shared<TabBarButton>();
        button->setTitle(items[index].title);
        button->setTemplateImage(items[index].image);
        // Readable on a desktop screen: larger than the phone's 10 points, smaller with an icon.
        button->titleLabel()->setFont(Font::systemFontOfSize(items[index].image.isEmpty() ? 14 : 12));
        button->addTarget(ControlEvent::TouchUpInside, [onSelect, index] {
            if (onSelect)
                onSelect(index);
        });
        addSubview(button);
        m_buttons.push_back(button);
        auto badge = std::make_shared<Label>();
        badge->setBackgroundColor(Color::redColor());
        badge->setTextColor(Color::whiteColor());
        badge->setFont(Font::systemFontOfSize(12));
        badge->setTextAlignment(TextAlignment::Center);
        badge->setCornerRadius(9);
        // A badge label is made even for a tab without a value and merely hidden, because
        // layoutSubviews() reads m_badges with the index of m_buttons.
        badge->setText(items[index].badgeValue.value_or(""));
        badge->setHidden(!items[index].badgeValue);
        addSubview(badge);
        m_badges.push_back(badge);
    }
    refresh();
    layoutSubviews();
}

void TabBar::refresh()
{
    for (size_t index = 0; index < m_buttons.size(); ++index) {
        // An index beyond the last tab leaves every tab in the unselected colour.
        m_buttons[index]->setTitleColor(index == m_selectedIndex ? tintColor() : m_unselectedTint);
        m_buttons[index]->widget()->update();
    }
    widget()->update();
}

void TabBar::layoutSubviews()
{
    if (m_buttons.empty())
        return;
    // Tabs share the width equally: five tabs in 390 get 78 each, so the third starts at 156 and
    // its badge at 156 + 39 + 6 = 201.
    const double width = bounds().width / double(m_buttons.size());
    for (size_t index = 0; index < m_buttons.size(); ++index) {
        m_buttons[index]->setFrame({ width * double(index), 0, width, bounds().height });
        m_badges[index]->setFrame({ width * double(index) + width / 2 + 6, 2, 24, 18 });
    }
}

// MARK: - Navigation controller

NavigationController::NavigationController(std::shared_ptr<ViewController> root)
    : m_initialRoot(std::move(root))
{
}

// Builds the content view and the bar, then moves the pending root controller onto the stack. The
// controller must already be owned by a shared pointer, because the handlers need a weak reference
// to it.
void NavigationController::loadView()
{
    auto view = std::make_shared<View>(Rect { 0, 0, Window::kDefaultWidth, Window::kDefaultHeight });
    view->setBackgroundColor(Color::whiteColor());
    setView(view);
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The view can be held elsewhere and outlive its controller, so the handler checks that the
    // controller is still alive before it uses this.
    view->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
    m_content = std::make_shared<View>();
    view->addSubview(m_content);
    m_bar = std::make_shared<NavigationBar>();
    view->addSubview(m_bar);
    m_bar->onPreferredHeightChange = [this, weak] {
        if (weak.lock())
            layout();
    };
    // Comes after the content view and the bar exist, since setViewControllers() stops early
    // without them. Children set before loading take precedence over the root given at
    // construction.
    if (m_initialRoot && childViewControllers().empty()) {
        auto root = std::move(m_initialRoot);
        setViewControllers({ root });
    }
    layout();
}

std::shared_ptr<NavigationBar> NavigationController::navigationBar()
{
    loadViewIfNeeded();
    return m_bar;
}

void NavigationController::setNavigationBarHidden(bool hidden, bool)
{
    // Stored before loading, because the layout() at the end of loadView() already reads it.
    m_barHidden = hidden;
    loadViewIfNeeded();
    m_bar->setHidden(hidden);
    layout();
}

// Places the bar, gives the rest to the content view and fits the top page to it. A hidden bar
// gives up the status strip as well, so the content then starts at 0.
void NavigationController::layout()
{
    // A missing content view means that loadView() has not yet got far enough for there to be
    // anything to place.
    if (!m_content)
        return;
    const Rect bounds = view()->bounds();
    // A sheet already starts below the window's status strip: its bar sits at its own top
    // edge, with no second empty strip above the bar's buttons.
    const auto style = modalPresentationStyle();
    // A sheet is a controller that has been presented in a style other than the two full-screen
    // ones.
    const bool sheet = presentingViewController() && style != ModalPresentationStyle::FullScreen && style != ModalPresentationStyle::OverFullScreen;
    const double barTop = sheet ? 0 : Window::kStatusBarHeight;
    const double barHeight = m_bar->preferredHeight();
    m_bar->setFrame({ 0, barTop, bounds.width, barHeight });
    // On a sheet 800 high with a bar 96 high, the content starts at 96 and is 704 high.
    const double top = m_barHidden ? 0 : barTop + barHeight;
    m_content->setFrame({ 0, top, bounds.width, std::max(0.0, bounds.height - top) });
    // Asking for the view could load it, so a page not yet loaded is left alone here.
    if (auto top = topViewController(); top && top->isViewLoaded())
        top->view()->setFrame(m_content->bounds());
}

std::shared_ptr<ViewController> NavigationController::topViewController() const
{
    // Until the view loads, the root given at construction is not a child yet but already counts
    // as the top.
    if (childViewControllers().empty())
        return m_initialRoot;
    return childViewControllers().back();
}

std::vector<std::shared_ptr<ViewController>> NavigationController::visibleChildren() const
{
    if (auto top = topViewController())
        return { top };
    return {};
}

StatusBarStyle NavigationController::preferredStatusBarStyle() const
{
    if (auto top = topViewController())
        return top->preferredStatusBarStyle();
    return StatusBarStyle::Default;
}

void NavigationController::updateNavigationBar()
{
    if (!m_bar)
        return;
    auto top = topViewController();
    if (!top) {
        // An empty stack clears the title and buttons of the page shown before.
        m_bar->showItem({}, {}, nullptr);
        return;
    }
    const auto& stack = childViewControllers();
    if (m_showsCloseItem && stack.size() <= 1 && top->navigationItem().leftBarButtonItems.empty()) {
        // Works on a copy, so the Close button does not become part of the page's own item and is
        // gone once a second page is pushed.
        NavigationItem item = top->navigationItem();
        item.leftBarButtonItems = { m_closeItem };
        m_bar->showItem(item, {}, nullptr);
        return;
    }
    std::function<void()> back;
    std::string backTitle;
    if (stack.size() > 1) {
        backTitle = stack[stack.size() - 2]->navigationItem().title;
        // A weak reference, because the controller owns the bar, the bar its back button and the
        // button this function; a strong one would close the circle and keep them all alive.
        std::weak_ptr<NavigationController> weak = std::static_pointer_cast<NavigationController>(shared_from_this());
        back = [weak] {
            if (auto self = weak.lock())
                self->popViewControllerAnimated(true);
        };
    }
    m_bar->showItem(top->navigationItem(), backTitle, back);
}

void NavigationController::setShowsCloseItem(bool shows)
{
    m_showsCloseItem = shows;
    // The Close item is made once and kept, so turning it off and on again reuses it.
    if (shows && !m_closeItem) {
        std::weak_ptr<ViewController> weak = weak_from_this();
        m_closeItem = BarButtonItem::withTitle("Close", [weak] {
            if (auto self = weak.lock())
                self->dismissViewControllerAnimated(true);
        });
        m_closeItem->closesScreen = true;
    }
    updateNavigationBar();
}

// Swaps the visible page after the caller has already changed the child list: attaches the new
// view, updates the bar, then detaches the old view and completes the appearance calls. Either
// page may be null.
void NavigationController::transition(const std::shared_ptr<ViewController>& from, const std::shared_ptr<ViewController>& to,
    bool animated, std::vector<std::shared_ptr<ViewController>> removed)
{
    loadViewIfNeeded();
    // Remembered for the whole transition, so each appearance begin gets its matching end even if
    // the controller leaves the screen in between.
    const bool onScreen = isOnScreen();
    if (to) {
        auto view = to->view(); // loads inside the navigation controller
        m_content->addSubview(view);
        view->setFrame(m_content->bounds());
    }
    updateNavigationBar();
    // The same page is still on top, for instance when just the pages below it changed, so it must
    // not be told that it goes or comes.
    if (from == to)
        return;
    if (onScreen) {
        if (from)
            from->beginAppearanceTransition(false, animated);
        if (to)
            to->beginAppearanceTransition(true, animated);
    }
    // Held strongly so that the controller survives until the delayed finish has run.
    auto self = shared_from_this();
    auto finish = [self, from, to, onScreen, removed = std::move(removed)] {
        // A pop (or push) that came during the slide may have put `from` on top again: its
        // view stays then.
        const bool fromOnTopAgain = from && std::static_pointer_cast<NavigationController>(self)->topViewController() == from;
        if (from && from != to && from->isViewLoaded() && !fromOnTopAgain) {
            // The keyboard that was on the page going away goes to the page that came: Qt
            // would hand it to the next control in the window, a button of the bars.
            QWidget* old = from->view()->widget();
            // Read before the old view is removed, since the removal itself can move the focus.
            QWidget* focused = old->window() ? old->window()->focusWidget() : nullptr;
            const bool hadKeyboard = focused && (focused == old || old->isAncestorOf(focused));
            from->view()->removeFromSuperview();
            if (hadKeyboard && to && to->isViewLoaded() && to->view()->widget()->isVisible()) {
                QWidget* page = to->view()->widget();
                QWidget* now = page->window()->focusWidget();
                // Focus already on the new page or inside it is left where it is.
                if (!now || (now != page && !page->isAncestorOf(now)))
                    page->setFocus(Qt::OtherFocusReason);
            }
        }
        if (onScreen) {
            if (from)
                from->endAppearanceTransition();
            if (to)
                to->endAppearanceTransition();
        }
        (void)removed; // popped controllers live until their transition is over
    };
    // An animated change keeps both views attached for the transition's duration; otherwise
    // everything is finished before this returns.
    if (animated && onScreen)
        Dispatch::main().asyncAfter(transitionDuration(), std::move(finish));
    else
        finish();
}

void NavigationController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers, bool animated)
{
    // The old top has to be noted before the child list changes.
    auto from = childViewControllers().empty() ? nullptr : childViewControllers().back();
    std::vector<std::shared_ptr<ViewController>> removed;
    // Loops over a copy, because removing a child changes the list itself.
    for (auto& child : std::vector(childViewControllers())) {
        if (std::find(controllers.begin(), controllers.end(), child) == controllers.end()) {
            removed.push_back(child);
            child->removeFromParentViewController();
        }
    }
    for (auto& controller : controllers) {
        // Controllers that stay are taken out and appended again so that the stack follows the
        // given order: from A, B to B, A, C the list goes A, B, then B, A, then B, A, C.
        controller->removeFromParentViewController();
        addChildViewController(controller);
    }
    if (!m_content)
        return; // shown when the view loads
    transition(from, controllers.empty() ? nullptr : controllers.back(), animated, std::move(removed));
}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller, bool animated)
{
    if (!controller)
        return;
    // Drops a second push of the same class while the first is still sliding in and on top, so a
    // quick double click on a row opens one page, not two.
    if (auto inFlight = m_pushInFlight.lock(); inFlight && inFlight == topViewController() && typeid(*inFlight) == typeid(*controller))
        return;
    // Must come before the new page is added: loading moves the pending root onto the stack just
    // when the stack is empty, so a push made first would leave the root out.
    loadViewIfNeeded();
    auto from = topViewController();
    addChildViewController(controller);
    if (animated && isOnScreen()) {
        m_pushInFlight = controller;
        std::weak_ptr<NavigationController> weak = std::static_pointer_cast<NavigationController>(shared_from_this());
        std::weak_ptr<ViewController> pushed = controller;
        Dispatch::main().asyncAfter(transitionDuration(), [weak, pushed] {
            // A later push may have taken the mark over; its own timer clears it then.
            if (auto self = weak.lock(); self && self->m_pushInFlight.lock() == pushed.lock())
                self->m_pushInFlight.reset();
        });
    }
    transition(from, controller, animated, {});
}

// Offers the action to the top page first and pops if the page does not take it. A page that hides
// its back button also blocks this way back, and the result is then false. With fewer than two
// pages the base class decides.
bool NavigationController::performBackAction()
{
    if (childViewControllers().size() < 2)
        return ViewController::performBackAction();
    auto top = topViewController();
    if (top && top->performBackAction())
        return true;
    if (top && top->navigationItem().hidesBackButton)
        return false;
    popViewControllerAnimated(true);
    return true;
}

// Returns the page taken off, or null when just the root is left, which is not popped.
std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated)
{
    if (childViewControllers().size() < 2)
        return nullptr;
    auto from = childViewControllers().back();
    from->removeFromParentViewController();
    // After the removal the last child is the page underneath, the one to show.
    transition(from, childViewControllers().back(), animated, { from });
    return from;
}

void NavigationController::popToRootViewControllerAnimated(bool animated)
{
    if (childViewControllers().size() < 2)
        return;
    auto from = childViewControllers().back();
    std::vector<std::shared_ptr<ViewController>> removed;
    while (childViewControllers().size() > 1) {
        // Put in the list before it leaves its parent, which may hold the last other reference.
        // Pages between the top and the root get no appearance calls; the transition concerns just
        // those two.
        removed.push_back(childViewControllers().back());
        childViewControllers().back()->removeFromParentViewController();
    }
    transition(from, childViewControllers().front(), animated, std::move(removed));
}

// MARK: - Tab bar controller

TabBarController::TabBarController() = default;

void TabBarController::loadView()
{
    auto view = std::make_shared<View>(Rect { 0, 0, Window::kDefaultWidth, Window::kDefaultHeight });
    view->setBackgroundColor(Color::whiteColor());
    setView(view);
    std::weak_ptr<ViewController> weak = weak_from_this();
    view->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
    m_content = std::make_shared<View>();
    view->addSubview(m_content);
    m_tabBar = std::make_shared<TabBar>();
    view->addSubview(m_tabBar);
    layout();
    updateTabBar();
    if (auto selected = selectedViewController()) {
        m_content->addSubview(selected->view());
        // Laid out a second time because layout() skips a view that is not loaded, and attaching
        // the selected view has just loaded it.
        layout();
    }
}

std::shared_ptr<TabBar> TabBarController::tabBar()
{
    loadViewIfNeeded();
    return m_tabBar;
}

void TabBarController::layout()
{
    if (!m_content)
        return;
    const Rect bounds = view()->bounds();
    // The tab bar keeps a fixed height at the bottom and the selected page gets everything above
    // it.
    m_tabBar->setFrame({ 0, bounds.height - TabBar::kHeight, bounds.width, TabBar::kHeight });
    m_content->setFrame({ 0, 0, bounds.width, bounds.height - TabBar::kHeight });
    if (auto selected = selectedViewController(); selected && selected->isViewLoaded())
        selected->view()->setFrame(m_content->bounds());
}

// Replaces the tabs and starts again at the first. A selected controller that is listed again is
// still taken out and put back, so on screen it is told that it goes and, if it comes first, that
// it comes again.
void TabBarController::setViewControllers(const std::vector<std::shared_ptr<ViewController>>& controllers)
{
    // Keeps the old page alive while it is removed and told that it has gone.
    auto old = selectedViewController();
    for (auto& child : std::vector(childViewControllers()))
        child->removeFromParentViewController();
    for (auto& controller : controllers)
        addChildViewController(controller);
    m_selectedIndex = 0;
    if (!m_content)
        return;
    if (old && old->isViewLoaded())
        old->view()->removeFromSuperview();
    if (old && isOnScreen()) {
        // Begin and end follow at once, as a change of tabs is not animated.
        old->beginAppearanceTransition(false, false);
        old->endAppearanceTransition();
    }
    updateTabBar();
    if (auto selected = selectedViewController()) {
        m_content->addSubview(selected->view());
        layout();
        if (isOnScreen()) {
            selected->beginAppearanceTransition(true, false);
            selected->endAppearanceTransition();
        }
    }
}

std::shared_ptr<ViewController> TabBarController::selectedViewController() const
{
    const auto& children = childViewControllers();
    // The index stays 0 when there are no children, so the check yields null for an empty set.
    return m_selectedIndex < children.size() ? children[m_selectedIndex] : nullptr;
}

void TabBarController::setSelectedIndex(size_t index)
{
    // An index out of range or already selected changes nothing. A changed selection is not
    // reported to didSelect from here; the tab click and the key command do that.
    if (index >= childViewControllers().size() || index == m_selectedIndex)
        return;
    auto from = selectedViewController();
    m_selectedIndex = index;
    auto to = selectedViewController();
    // Before the view loads, the stored index is enough: loadView() attaches whichever page is
    // selected then.
    if (!m_content)
        return;
    const bool onScreen = isOnScreen();
    if (onScreen)
        from->beginAppearanceTransition(false, false);
    // The new page is attached and sized before the old one is removed, so the content view is not
    // left empty in between.
    m_content->addSubview(to->view());
    layout();
    if (onScreen)
        to->beginAppearanceTransition(true, false);
    if (from->isViewLoaded())
        from->view()->removeFromSuperview();
    if (onScreen) {
        from->endAppearanceTransition();
        to->endAppearanceTransition();
    }
    // Rebuilds the tabs so that the highlight moves to the new index.
    updateTabBar();
}

void TabBarController::updateTabBar()
{
    if (!m_tabBar)
        return;
    std::vector<TabBarItem> items;
    for (auto& child : childViewControllers())
        items.push_back(child->tabBarItem());
    // The tab bar belongs to this controller and keeps the callback in its buttons, so a strong
    // reference would keep both alive for good.
    std::weak_ptr<TabBarController> weak = std::static_pointer_cast<TabBarController>(shared_from_this());
    m_tabBar->setItems(items, m_selectedIndex, [weak](size_t index) {
        if (auto self = weak.lock()) {
            self->setSelectedIndex(index);
            // A click on the tab already selected is reported too, although setSelectedIndex()
            // does nothing for it.
            if (self->didSelect)
                self->didSelect(index);
        }
    });
}

std::vector<std::shared_ptr<ViewController>> TabBarController::visibleChildren() const
{
    if (auto selected = selectedViewController())
        return { selected };
    return {};
}

// Control with a digit selects a tab: 1 is index 0 and 9 is index 8. With three tabs, Control and
// 4 returns false, as does any of these keys while another screen is presented.
bool TabBarController::keyCommand(const KeyPress& key)
{
    if (key.key == KeyPress::Key::Character && key.control && !key.alt && !key.shift && key.character >= '1' && key.character <= '9') {
        const size_t index = size_t(key.character - '1');
        if (presentedViewController() || index >= childViewControllers().size())
            return false;
        const bool changed = index != m_selectedIndex;
        setSelectedIndex(index);
        if (changed && didSelect)
            didSelect(index);
        // The key counts as handled even when that tab was already selected, but didSelect then
        // stays silent.
        return true;
    }
    return ViewController::keyCommand(key);
}

StatusBarStyle TabBarController::preferredStatusBarStyle() const
{
    if (auto selected = selectedViewController())
        return selected->preferredStatusBarStyle();
    return StatusBarStyle::Default;
}

} // namespace tessaline::ui
