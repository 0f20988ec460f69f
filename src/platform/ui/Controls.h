#pragma once
// The smaller controls screens use: text field, text view, switch, segmented control, progress
// view, activity indicator and stack view.

#include "platform/Dispatch.h"
#include "platform/ui/View.h"

#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QObject;
class QTextEdit;
class QPlainTextEdit;

namespace tessaline::ui {

enum class KeyboardAppearance { Default = 0, Dark = 1, Light = 2 };

class TextField : public Control {
public:
    TextField();
    std::string text() const;
    void setText(const std::string& text);
    std::string placeholder() const;
    void setPlaceholder(const std::string& placeholder);
    void setTextColor(const Color& color);
    // The colour behind the text, where the edit itself paints.
    void setFieldColor(const Color& color);
    void setFont(const Font& font);
    KeyboardAppearance keyboardAppearance = KeyboardAppearance::Default;
    bool secureTextEntry() const { return m_secure; }
    void setSecureTextEntry(bool secure);
    bool becomeFirstResponder();
    void resignFirstResponder();
    bool isFirstResponder() const;
    // Called on every edit (ValueChanged is sent too) and when return is pressed.
    std::function<void(const std::string&)> onTextChanged;
    std::function<void()> onReturn;
    void layoutSubviews() override;

private:
    QLineEdit* m_edit;
    // The keyboard asked for before the edit showed, and Return (owned by the edit).
    QObject* m_editEvents = nullptr;
    bool m_secure = false;
};

class TextView : public View {
public:
    TextView();
    std::string text() const;
    void setText(const std::string& text);
    // Rich text given as HTML; text() then answers its plain text.
    void setAttributedTextFromHTML(const std::string& html);
    bool isEditable() const { return m_editable; }
    void setEditable(bool editable);
    // Shown, dimmed, while the view holds no text; never part of text(), so what is typed never
    // runs on from it and nothing has to clear it.
    std::string placeholder() const;
    void setPlaceholder(const std::string& placeholder);
    Color textColor() const;
    void setTextColor(const Color& color);
    void setFont(const Font& font);
    // Whether the view's editor has the keyboard.
    bool isFirstResponder() const;
    // Asked before what the user types, pastes, drops or composes goes in: the text as it is,
    // how many UTF-16 units of it the edit replaces (the selection) and the text it inserts;
    // false refuses the whole edit. No answer lets every edit through.
    std::function<bool(const std::string& current, std::size_t replacedUnits, const std::string& inserted)> shouldChangeText;
    // Scrolls so the end of the text shows (a log that grows).
    void scrollToEnd();
    double contentHeight() const;
    void layoutSubviews() override;

private:
    QTextEdit* m_edit;
    bool m_editable = true;
};

// A read-only log that grows at its end: each append costs the same whatever the log's length,
// and with a line limit the oldest lines go. Long lines wrap at the view's width.
class LogView : public View {
public:
    LogView();
    std::string text() const;
    // Appends the text at the end in that colour, without touching what is already there.
    void appendText(const std::string& text, const Color& color);
    // 0 keeps every line.
    void setMaximumLineCount(int lines);
    int lineCount() const;
    // The platform's fixed-pitch font at that size.
    void setMonospacedFont(double pointSize);
    void scrollToEnd();
    // The height of the laid-out text, wrapped lines included.
    double contentHeight() const;
    void layoutSubviews() override;

private:
    QPlainTextEdit* m_edit;
};

class Switch : public Control {
public:
    Switch();
    bool isOn() const { return m_on; }
    void setOn(bool on, bool animated = false);
    Color onTintColor = Color::rgb(0.2, 0.78, 0.35);
    void touchesEnded(Point location, bool inside) override;
    Size sizeThatFits(Size) const override { return { 51, 31 }; }
    // The track: an on switch is filled with its tint, which a ring in the tint would vanish in.
    Color focusRingFill() const override;

protected:
    void paint(Painter& painter) override;

private:
    bool m_on = false;
};

class SegmentedControl : public Control {
public:
    explicit SegmentedControl(std::vector<std::string> segments = {});
    const std::vector<std::string>& segments() const { return m_segments; }
    void setSegments(std::vector<std::string> segments);
    // -1: none selected.
    long selectedSegmentIndex() const { return m_selected; }
    void setSelectedSegmentIndex(long index);
    std::string titleForSegmentAtIndex(size_t index) const { return index < m_segments.size() ? m_segments[index] : std::string(); }
    Color selectedSegmentTintColor = Color::whiteColor();
    void touchesEnded(Point location, bool inside) override;
    // The keyboard: Left and Right choose the segment beside, Home and End the first and the
    // last, Space and Enter the next one (after the last, the first).
    bool keyPressed(const KeyPress& key) override;
    // Where segment `index` lies in the control, and where its title is drawn inside it.
    Rect rectForSegment(size_t index) const;
    Rect textRectForSegment(size_t index) const;
    // The type the title of segment `index` is drawn in (as Painter::drawText takes it); the
    // selected segment's title is bold.
    Font fontForSegment(size_t index) const;
    static constexpr double kTitlePointSize = 13;
    // As wide as the titles need (never wider than `available`, when that is given).
    Size sizeThatFits(Size available) const override;

protected:
    void paint(Painter& painter) override;

private:
    // The width the title of segment `index` takes in the control's type, in bold (the wider).
    double titleWidth(size_t index) const;
    std::vector<std::string> m_segments;
    long m_selected = -1;
};

class ProgressView : public View {
public:
    ProgressView();
    float progress() const { return m_progress; }
    void setProgress(float progress, bool animated = false);
    // None: the view's tint.
    std::optional<Color> progressTintColor;
    Color trackTintColor = Color::white(0.88);

protected:
    void paint(Painter& painter) override;

private:
    float m_progress = 0;
};

class ActivityIndicatorView : public View {
public:
    ActivityIndicatorView();
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return m_animating; }
    bool hidesWhenStopped = true;
    Color color = Color::grayColor();

protected:
    void paint(Painter& painter) override;

private:
    bool m_animating = false;
    int m_phase = 0;
    std::shared_ptr<tessaline::Timer> m_timer;
};

enum class LayoutAxis { Horizontal, Vertical };
enum class StackDistribution { Fill, FillEqually };

// Lays out its arranged views in a row or column; hidden ones take no space.
class StackView : public View {
public:
    explicit StackView(LayoutAxis axis = LayoutAxis::Vertical) : m_axis(axis) { }
    LayoutAxis axis() const { return m_axis; }
    void setAxis(LayoutAxis axis) { m_axis = axis; layoutIfNeeded(); }
    double spacing = 0;
    StackDistribution distribution = StackDistribution::Fill;
    void addArrangedSubview(const std::shared_ptr<View>& view);
    void removeArrangedSubview(const std::shared_ptr<View>& view);
    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return m_arranged; }
    void layoutSubviews() override;

private:
    LayoutAxis m_axis;
    std::vector<std::shared_ptr<View>> m_arranged;
};

} // namespace tessaline::ui
