#pragma once
// Views in the manner of the phone's toolkit, drawn by Qt widgets. A view owns its widget;
// the view tree (subviews, superview) mirrors the widget tree. Views are shared objects, always
// made with std::make_shared: a superview keeps its subviews alive, a subview knows its
// superview weakly. Views live on the main thread only.

#include "platform/ui/Appearance.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QWidget;

namespace tessaline::ui {

class GestureRecognizer;
class ViewWidget;

// A key as screens see it: the key and the modifiers held with it.
struct KeyPress {
    enum class Key { Other, Escape, Enter, Tab, Space, Up, Down, Left, Right, PageUp, PageDown, Home, End, Character, Backspace, Menu, Delete };
    Key key = Key::Other;
    // For Key::Character: the character, upper-case for letters ('R', '2').
    char character = 0;
    bool control = false;
    bool shift = false;
    bool alt = false;
    static KeyPress withKey(Key key) { return { key, 0, false, false, false }; }
    static KeyPress withControl(char character) { return { Key::Character, character, true, false, false }; }
};

class View : public std::enable_shared_from_this<View> {
public:
    View();
    explicit View(Rect frame);
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    template<typename T = View, typename... Args> static std::shared_ptr<T> make(Args&&... args)
    {
        return std::make_shared<T>(std::forward<Args>(args)...);
    }

    // Geometry, in the superview's points.
    Rect frame() const { return m_frame; }
    virtual void setFrame(Rect frame);
    Rect bounds() const { return { 0, 0, m_frame.width, m_frame.height }; }
    // Keeps the view as large as its superview's bounds (both flexible width and height).
    void setFillsSuperview(bool fills);
    bool fillsSuperview() const { return m_fillsSuperview; }
    // Keeps the view as wide as its superview (flexible width), at its own x of 0.
    void setTracksSuperviewWidth(bool tracks);

    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    // This view or the first descendant (depth first) with the tag.
    std::shared_ptr<View> viewWithTag(int tag);

    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);
    double alpha() const { return m_alpha; }
    void setAlpha(double alpha);
    // Clear by default.
    Color backgroundColor() const { return m_backgroundColor; }
    virtual void setBackgroundColor(const Color& color);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);
    // The view's own tint, else the application's (see Appearance.h).
    Color tintColor() const { return m_tintColor.value_or(appearance().tint); }
    virtual void setTintColor(const Color& color);
    bool isUserInteractionEnabled() const { return m_userInteractionEnabled; }
    void setUserInteractionEnabled(bool enabled) { m_userInteractionEnabled = enabled; }
    // A uniform scale applied when drawing (1 = identity).
    double transformScale() const { return m_transformScale; }
    void setTransformScale(double scale) { m_transformScale = scale; }

    void addSubview(const std::shared_ptr<View>& view);
    void insertSubviewAtIndex(const std::shared_ptr<View>& view, size_t index);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<View>>& subviews() const { return m_subviews; }
    std::shared_ptr<View> superview() const { return m_superview.lock(); }
    void bringSubviewToFront(const std::shared_ptr<View>& view);

    void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
    void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return m_gestureRecognizers; }

    // Lays out the fill-the-superview subviews, then calls layoutSubviews.
    void setNeedsLayout();
    void layoutIfNeeded();
    virtual void layoutSubviews() { }
    // Called after layoutSubviews; the owner of a view (its controller) lays out its parts here.
    std::function<void()> layoutHandler;
    // Called first on every layout (every resize included): the controller of a root view
    // hears viewWillLayoutSubviews through it.
    std::function<void()> willLayoutHandler;
    // The size the view would like; a plain view keeps its current size.
    virtual Size sizeThatFits(Size available) const;
    void sizeToFit();

    // Whether the view is actually on screen: in a shown window, with no hidden ancestor.
    bool isVisibleOnScreen() const;
    // The frame of the view in its window's coordinates.
    Rect frameInWindow() const;

    QWidget* widget() const;

    // Touches delivered by the widget; controls and recognisers override or observe them.
    virtual void touchesBegan(Point location);
    virtual void touchesMoved(Point location) { (void)location; }
    virtual void touchesEnded(Point location, bool inside);
    virtual void touchesCancelled();
    // Whether the view takes touches itself (controls and views with recognisers always do).
    virtual bool handlesTouches() const { return false; }
    // Whether a drag from `from` to `to` (in this view's points) stays with this view although
    // the view does not scroll; otherwise the nearest scrolling ancestor takes the drag.
    virtual bool keepsDrag(Point from, Point to) const { return (void)from, (void)to, false; }
    // A turn of the wheel over the view; false when it moved nothing here, so that the view
    // around it scrolls instead (a list that fits, a sideways strip turned up or down).
    virtual bool wheelScrolled(double dx, double dy) { return (void)dx, (void)dy, false; }
    // How far the widgets of the subviews sit above and left of their frames (scrolled content).
    virtual Point subviewWidgetOffset() const { return {}; }

    // The keyboard: a view that takes focus is reached by Tab and Shift+Tab and shows a focus
    // ring while it has the keyboard; keys go to the focused view first (true: used), then to
    // the views around it.
    bool acceptsFocus() const { return m_acceptsFocus; }
    void setAcceptsFocus(bool accepts);
    bool isFocused() const;
    void becomeFocused();
    virtual bool keyPressed(const KeyPress& key) { (void)key; return false; }
    // What the focus ring is drawn over, so that it stands out from it: the background, or
    // what a control paints in its place.
    virtual Color focusRingFill() const { return backgroundColor(); }
    // The view gained (Tab, Shift+Tab or a click) or lost the keyboard.
    virtual void focusChanged(bool focused, bool byTab) { (void)focused, (void)byTab; }
    // The desktop's long press (a right-click, or the menu key on the focused view): the long
    // press recognisers of this view, else of the nearest ancestor that has one, begin and end
    // at `location`. False when no view on the way has one.
    bool performLongPress(Point location);

protected:
    // For views whose widget needs to place subviews lower than its own top (bars whose drawn
    // area begins below a strip that belongs to them): subview widgets move down by the offset.
    void setWidgetOriginOffset(double dy);
    void placeWidget();
    void updateWidgetVisibility();
    // A top-level view's widget was resized by the window system.
    void adoptWindowSize(double width, double height);
    friend class ViewWidget;
    virtual void paint(class Painter& painter);
    // Subviews added while this view was still being made (before a shared pointer owned it, so
    // that it could not yet name itself) learn here that it is their superview.
    void linkSubviews() const;

private:
    void attachWidget(View& superview);

    ViewWidget* m_widget = nullptr;
    Rect m_frame;
    bool m_fillsSuperview = false;
    bool m_tracksWidth = false;
    int m_tag = 0;
    bool m_hidden = false;
    double m_alpha = 1.0;
    Color m_backgroundColor = Color::clearColor();
    double m_cornerRadius = 0;
    std::optional<Color> m_tintColor;
    bool m_userInteractionEnabled = true;
    bool m_acceptsFocus = false;
    double m_transformScale = 1.0;
    double m_originOffsetY = 0;
    std::vector<std::shared_ptr<View>> m_subviews;
    std::weak_ptr<View> m_superview;
    std::vector<std::shared_ptr<GestureRecognizer>> m_gestureRecognizers;
};

// The drawing calls views use in paint(); Qt stays behind it.
class Painter {
public:
    virtual ~Painter() = default;
    virtual void fillRect(Rect rect, const Color& color, double cornerRadius = 0) = 0;
    virtual void drawImage(Rect rect, const Image& image) = 0;
    virtual void drawText(Rect rect, const std::string& text, const Color& color, double pointSize, bool bold, int alignment) = 0;
};

enum class TextAlignment { Left = 0, Center = 1, Right = 2, Natural = 4 };

struct Font {
    double pointSize = 17;
    bool bold = false;
    static Font systemFontOfSize(double size) { return { size, false }; }
    static Font boldSystemFontOfSize(double size) { return { size, true }; }
    bool operator==(const Font&) const = default;
};

class Label : public View {
public:
    Label();
    std::string text() const { return m_text; }
    void setText(const std::string& text);
    // Rich text given as HTML; text() then answers the plain text of it.
    void setAttributedTextFromHTML(const std::string& html);
    bool hasAttributedText() const { return m_isRichText; }
    // Links of rich text are inert unless a handler is set; then a click on one (or Enter on a
    // focused one) hands its target to the handler, and the label never opens it itself.
    void setLinkActivatedHandler(std::function<void(const std::string& url)> handler);
    // The link targets of the rich text shown, in reading order.
    const std::vector<std::string>& links() const { return m_links; }
    // What a click on the link with that target does; false when the text shows no such link
    // or no handler is set.
    bool activateLink(const std::string& url);
    Font font() const { return m_font; }
    void setFont(const Font& font);
    Color textColor() const { return m_textColor; }
    void setTextColor(const Color& color);
    // 0: as many lines as the text needs.
    int numberOfLines() const { return m_numberOfLines; }
    void setNumberOfLines(int lines);
    TextAlignment textAlignment() const { return m_alignment; }
    void setTextAlignment(TextAlignment alignment);
    bool adjustsFontSizeToFitWidth() const { return m_adjustsFontSize; }
    void setAdjustsFontSizeToFitWidth(bool adjusts) { m_adjustsFontSize = adjusts; }
    Size sizeThatFits(Size available) const override;
    void layoutSubviews() override;
    // What the label shows: a single line of plain text too wide for the label ends in an
    // ellipsis instead of being cut; a text of several lines shows them on that one line.
    std::string displayedText() const;
    bool isTextElided() const;

private:
    void apply();
    void updateShownText();
    void updateLinkFocus();
    QLabel* m_label = nullptr;
    std::string m_text;
    std::vector<std::string> m_links;
    std::function<void(const std::string&)> m_linkActivated;
    bool m_isRichText = false;
    // The rich text as it was given; the label shows it with break opportunities added inside
    // words wider than the label.
    std::string m_html;
    Font m_font;
    Color m_textColor = Color::blackColor();
    int m_numberOfLines = 1;
    TextAlignment m_alignment = TextAlignment::Natural;
    bool m_adjustsFontSize = false;
};

enum class ControlState { Normal = 0, Highlighted = 1, Disabled = 2, Selected = 4 };
enum class ControlEvent { TouchDown, TouchUpInside, TouchUpOutside, ValueChanged };

// A control sends its events to the actions registered for them, in the order of registration.
class Control : public View {
public:
    using Action = std::function<void()>;
    void addTarget(ControlEvent event, Action action);
    void removeTargets(ControlEvent event);
    bool isEnabled() const { return m_enabled; }
    virtual void setEnabled(bool enabled);
    bool isHighlighted() const { return m_highlighted; }
    virtual void setHighlighted(bool highlighted);
    void sendActions(ControlEvent event);

    void touchesBegan(Point location) override;
    void touchesEnded(Point location, bool inside) override;
    void touchesCancelled() override;
    // Space and Enter on a focused control act as a tap.
    bool keyPressed(const KeyPress& key) override;
    Control();

private:
    std::vector<std::pair<ControlEvent, Action>> m_actions;
    bool m_enabled = true;
    bool m_highlighted = false;
};

class Button : public Control {
public:
    Button();
    void setTitle(const std::string& title, ControlState state = ControlState::Normal);
    std::string titleForState(ControlState state) const;
    // The title shown now (the state's own title, else the normal one).
    std::string currentTitle() const;
    void setTitleColor(const Color& color, ControlState state = ControlState::Normal);
    Color titleColorForState(ControlState state) const;
    Color currentTitleColor() const;
    void setImage(const Image& image) { m_image = image; refresh(); }
    Image image() const { return m_image; }
    std::shared_ptr<Label> titleLabel() const { return m_titleLabel; }
    void setEnabled(bool enabled) override;
    void setHighlighted(bool highlighted) override;
    void layoutSubviews() override;
    Size sizeThatFits(Size available) const override;

protected:
    void paint(Painter& painter) override;

private:
    void refresh();
    ControlState currentState() const;
    std::shared_ptr<Label> m_titleLabel;
    std::vector<std::pair<ControlState, std::string>> m_titles;
    std::vector<std::pair<ControlState, Color>> m_titleColors;
    Image m_image;
};

enum class ContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill, Center };

class ImageView : public View {
public:
    ImageView() = default;
    explicit ImageView(const Image& image) : m_image(image) { }
    Image image() const { return m_image; }
    void setImage(const Image& image);
    ContentMode contentMode() const { return m_contentMode; }
    void setContentMode(ContentMode mode) { m_contentMode = mode; }

protected:
    void paint(Painter& painter) override;

private:
    Image m_image;
    ContentMode m_contentMode = ContentMode::ScaleAspectFit;
};

// Animations run their changes at once and complete after the duration on the main queue
// (scaled by animationDurationScale(), which tests set to 0 to complete on the next turn).
void animate(double duration, const std::function<void()>& changes, std::function<void(bool finished)> completion = nullptr);
double animationDurationScale();
void setAnimationDurationScale(double scale);
// The time an animated transition (push, present, dismiss) takes before its completion runs.
double transitionDuration();

} // namespace tessaline::ui
