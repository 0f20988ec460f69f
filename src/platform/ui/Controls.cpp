#include "platform/ui/Controls.h"

#include "platform/Dispatch.h"
#include "platform/DisplayText.h"
#include "platform/ui/ShownText.h"
#include "platform/ui/ViewWidget.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>
#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>

#include <algorithm>
#include <cmath>

namespace tessaline::ui {

namespace {
void applyText(QWidget* widget, const Color& color, const Font* font)
{
    QPalette palette = widget->palette();
    if (font == nullptr) {
        palette.setColor(QPalette::Text, toQColor(color));
        palette.setColor(QPalette::WindowText, toQColor(color));
        widget->setPalette(palette);
        return;
    }
    QFont qfont = widget->font();
    qfont.setPixelSize(int(std::lround(font->pointSize)));
    qfont.setBold(font->bold);
    widget->setFont(qfont);
}
} // namespace

// MARK: - Text field

namespace {
// What the edit of a text field needs beyond the line edit's own handling.
// - A screen asks for the keyboard for its field while it is about to appear, before the field
//   shows: the field takes the keyboard once it does show.
// - The Return that ends the field's edit is the field's alone. The line edit lets it go on to
//   its parents (for a dialog's default button), and the window answers an alert's default
//   button on Return: an edit that brings up a warning would have it answered unseen.
class EditEvents : public QObject {
public:
    EditEvents(QLineEdit* edit, std::function<bool()> returned)
        : QObject(edit)
        , m_returned(std::move(returned))
    {
    }
    bool pending = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && pending) {
            pending = false;
            static_cast<QWidget*>(watched)->setFocus(Qt::OtherFocusReason);
        } else if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
            if (plain && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter))
                return m_returned();
        }
        return false;
    }

private:
    std::function<bool()> m_returned;
};
} // namespace

namespace {
// The edit of a text field, which shows the focus ring of the field: the keyboard goes to the
// edit, never to the field's own widget, and the edit covers the field.
class FieldEdit final : public QLineEdit {
public:
    FieldEdit(QWidget* parent, View* field)
        : QLineEdit(parent)
        , m_field(field)
    {
    }

protected:
    void focusInEvent(QFocusEvent* event) override
    {
        // As for every view: focus the keyboard moved (or a screen gave) shows; a click's not.
        const auto reason = event->reason();
        m_ringShown = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason
            || reason == Qt::OtherFocusReason;
        QLineEdit::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override
    {
        m_ringShown = false;
        QLineEdit::focusOutEvent(event);
        update();
    }
    void paintEvent(QPaintEvent* event) override
    {
        QLineEdit::paintEvent(event);
        if (!hasFocus() || !m_ringShown)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(focusRingColor(m_field->tintColor(), fromQColor(palette().color(QPalette::Base))), 2));
        painter.setBrush(Qt::NoBrush);
        const double radius = std::max(4.0, m_field->cornerRadius());
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), radius, radius);
    }

private:
    View* m_field;
    bool m_ringShown = false;
};
} // namespace

TextField::TextField()
    : m_edit(new FieldEdit(widget(), this))
{
    m_edit->setFrame(false);
    // Text never touches the field's edges.
    m_edit->setTextMargins(6, 0, 6, 0);
    // Return is the field's when it has something to do with it; otherwise it goes on, to the
    // default button of the alert that holds the field.
    m_editEvents = new EditEvents(m_edit, [this] {
        if (!onReturn)
            return false;
        auto keep = shared_from_this();
        onReturn();
        return true;
    });
    m_edit->installEventFilter(m_editEvents);
    m_edit->setAttribute(Qt::WA_TranslucentBackground);
    // The keyboard that reaches the field (by Tab, a click or a screen's request) goes to the
    // edit itself: the field's own widget would swallow what is typed.
    widget()->setFocusProxy(m_edit);
    // The field shows the view's own background colour: the style's base would draw a white box
    // under light text in a dark style.
    QPalette palette = m_edit->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    m_edit->setPalette(palette);
    QObject::connect(m_edit, &QLineEdit::textEdited, m_edit, [this](const QString& text) {
        auto keep = shared_from_this();
        if (onTextChanged)
            onTextChanged(text.toStdString());
        sendActions(ControlEvent::ValueChanged);
    });
}

std::string TextField::text() const { return m_edit->text().toStdString(); }
void TextField::setText(const std::string& text) { m_edit->setText(QString::fromStdString(text)); }
std::string TextField::placeholder() const { return m_edit->placeholderText().toStdString(); }
void TextField::setPlaceholder(const std::string& placeholder) { m_edit->setPlaceholderText(QString::fromStdString(placeholder)); }
void TextField::setTextColor(const Color& color) { applyText(m_edit, color, nullptr); }
void TextField::setFont(const Font& font) { applyText(m_edit, {}, &font); }
void TextField::setFieldColor(const Color& color)
{
    QPalette palette = m_edit->palette();
    palette.setColor(QPalette::Base, toQColor(color));
    m_edit->setPalette(palette);
}

void TextField::setSecureTextEntry(bool secure)
{
    m_secure = secure;
    m_edit->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
}

bool TextField::becomeFirstResponder()
{
    m_edit->setFocus(Qt::OtherFocusReason);
    static_cast<EditEvents*>(m_editEvents)->pending = !m_edit->isVisible();
    return true;
}

void TextField::resignFirstResponder()
{
    static_cast<EditEvents*>(m_editEvents)->pending = false;
    m_edit->clearFocus();
}
bool TextField::isFirstResponder() const { return m_edit->hasFocus(); }

void TextField::layoutSubviews()
{
    m_edit->setGeometry(0, 0, int(frame().width), int(frame().height));
}

// MARK: - Text view

namespace {

// The editor of a text view: every edit the user makes (keys, a paste or a drop, composed
// input) is put to the view's guard first.
class GuardedTextEdit final : public QTextEdit {
public:
    GuardedTextEdit(TextView* owner, QWidget* parent)
        : QTextEdit(parent)
        , m_owner(owner)
    {
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        QString typed = event->text();
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            typed = QStringLiteral("\n");
        const bool inserts = !typed.isEmpty() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
            && (typed == QStringLiteral("\n") || typed.at(0).isPrint() || typed.at(0).isSurrogate());
        if (inserts && !allows(typed)) {
            event->accept();
            return;
        }
        QTextEdit::keyPressEvent(event);
    }
    void insertFromMimeData(const QMimeData* source) override
    {
        if (source && source->hasText() && !allows(source->text()))
            return;
        QTextEdit::insertFromMimeData(source);
    }
    void inputMethodEvent(QInputMethodEvent* event) override
    {
        if (!event->commitString().isEmpty() && !allows(event->commitString())) {
            event->accept();
            return;
        }
        QTextEdit::inputMethodEvent(event);
    }

private:
    bool allows(const QString& inserted) const
    {
        if (isReadOnly() || !m_owner->shouldChangeText)
            return true;
        const QTextCursor cursor = textCursor();
        const auto replaced = std::size_t(std::max(0, cursor.selectionEnd() - cursor.selectionStart()));
        return m_owner->shouldChangeText(toPlainText().toStdString(), replaced, inserted.toStdString());
    }
    TextView* m_owner;
};

} // namespace

TextView::TextView()
    : m_edit(new GuardedTextEdit(this, widget()))
{
    m_edit->setFrameStyle(0);
    // Long lines wrap at the edge, at a word boundary when there is one.
    m_edit->setLineWrapMode(QTextEdit::WidgetWidth);
    m_edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_edit->viewport()->setAutoFillBackground(false);
    m_edit->setAttribute(Qt::WA_TranslucentBackground);
    // Tab moves on to the next control, as in every other field: a review or a reply is no
    // place for tab characters, and a person using the keyboard must be able to leave it.
    m_edit->setTabChangesFocus(true);
}

std::string TextView::text() const { return m_edit->toPlainText().toStdString(); }
// What the person types stays as typed; a text only shown (a description from a repository or a
// web service) has its direction overrides and invisible characters written out, as labels do.
void TextView::setText(const std::string& text) { m_edit->setPlainText(QString::fromStdString(m_editable ? text : escapedForLabel(text))); }
void TextView::setAttributedTextFromHTML(const std::string& html)
{
    m_edit->setHtml(QString::fromStdString(html));
    escapeHiddenCharacters(*m_edit->document());
}

void TextView::setEditable(bool editable)
{
    m_editable = editable;
    m_edit->setReadOnly(!editable);
}

std::string TextView::placeholder() const { return m_edit->placeholderText().toStdString(); }
void TextView::setPlaceholder(const std::string& placeholder) { m_edit->setPlaceholderText(QString::fromStdString(placeholder)); }
Color TextView::textColor() const { return fromQColor(m_edit->palette().color(QPalette::Text)); }
bool TextView::isFirstResponder() const { return m_edit->hasFocus(); }
void TextView::setTextColor(const Color& color)
{
    applyText(m_edit, color, nullptr);
    // The placeholder reads as a dimmed form of the text, on whatever background the text suits.
    QPalette palette = m_edit->palette();
    QColor dimmed = toQColor(color);
    dimmed.setAlphaF(dimmed.alphaF() * 0.55f);
    palette.setColor(QPalette::PlaceholderText, dimmed);
    m_edit->setPalette(palette);
}
void TextView::setFont(const Font& font) { applyText(m_edit, {}, &font); }

void TextView::scrollToEnd()
{
    m_edit->verticalScrollBar()->setValue(m_edit->verticalScrollBar()->maximum());
}

double TextView::contentHeight() const
{
    return m_edit->document()->size().height();
}

void TextView::layoutSubviews()
{
    // The editor sets the document's width from its viewport (less the scroll bar); a width set
    // here would outlast the next resize and stop the text from wrapping.
    m_edit->setGeometry(0, 0, int(frame().width), int(frame().height));
}

// MARK: - Log view

LogView::LogView()
    : m_edit(new QPlainTextEdit(widget()))
{
    m_edit->setFrameStyle(0);
    m_edit->setReadOnly(true);
    m_edit->setUndoRedoEnabled(false);
    m_edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_edit->viewport()->setAutoFillBackground(false);
    m_edit->setAttribute(Qt::WA_TranslucentBackground);
    m_edit->setBackgroundVisible(false);
}

std::string LogView::text() const
{
    return m_edit->toPlainText().toStdString();
}

void LogView::appendText(const std::string& text, const Color& color)
{
    if (text.empty())
        return;
    QTextCursor cursor(m_edit->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(toQColor(color));
    cursor.insertText(QString::fromStdString(text), format);
}

void LogView::setMaximumLineCount(int lines)
{
    m_edit->setMaximumBlockCount(std::max(0, lines));
}

int LogView::lineCount() const
{
    const auto* document = m_edit->document();
    return document->isEmpty() ? 0 : document->blockCount();
}

void LogView::setMonospacedFont(double pointSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(int(std::lround(pointSize)));
    m_edit->setFont(font);
}

void LogView::scrollToEnd()
{
    m_edit->verticalScrollBar()->setValue(m_edit->verticalScrollBar()->maximum());
}

double LogView::contentHeight() const
{
    auto* layout = m_edit->document()->documentLayout();
    double height = 0;
    for (QTextBlock block = m_edit->document()->begin(); block.isValid(); block = block.next())
        height += layout->blockBoundingRect(block).height();
    return height;
}

void LogView::layoutSubviews()
{
    m_edit->setGeometry(0, 0, int(frame().width), int(frame().height));
}

// MARK: - Switch

Switch::Switch()
{
    setFrame({ 0, 0, 51, 31 });
}

void Switch::setOn(bool on, bool)
{
    m_on = on;
    widget()->update();
}

void Switch::touchesEnded(Point location, bool inside)
{
    if (isEnabled() && inside) {
        setOn(!m_on);
        sendActions(ControlEvent::ValueChanged);
    }
    Control::touchesEnded(location, inside);
}

Color Switch::focusRingFill() const
{
    return m_on ? onTintColor : Color::white(0.88);
}

void Switch::paint(Painter& painter)
{
    const Rect b = bounds();
    painter.fillRect(b, focusRingFill(), b.height / 2);
    const double knob = b.height - 4;
    painter.fillRect({ m_on ? b.width - knob - 2 : 2, 2, knob, knob }, Color::whiteColor(), knob / 2);
}

// MARK: - Segmented control

SegmentedControl::SegmentedControl(std::vector<std::string> segments)
    : m_segments(std::move(segments))
{
    setBackgroundColor(Color::white(0.93));
    setCornerRadius(8);
}

void SegmentedControl::setSegments(std::vector<std::string> segments)
{
    m_segments = std::move(segments);
    if (m_selected >= long(m_segments.size()))
        m_selected = -1;
    widget()->update();
}

void SegmentedControl::setSelectedSegmentIndex(long index)
{
    m_selected = index >= 0 && index < long(m_segments.size()) ? index : -1;
    widget()->update();
}

namespace {
// Room on each side of a segment's title, and the smallest type a title shrinks to when the
// control is given less room than its titles need.
constexpr double kSegmentTitlePadding = 10;
constexpr double kSmallestTitlePointSize = 9;
constexpr double kSegmentHeight = 30;
} // namespace

double SegmentedControl::titleWidth(size_t index) const
{
    if (index >= m_segments.size())
        return 0;
    const QString title = QString::fromStdString(m_segments[index]);
    const double bold = QFontMetricsF(paintedTextFont(kTitlePointSize, true)).horizontalAdvance(title);
    const double regular = QFontMetricsF(paintedTextFont(kTitlePointSize, false)).horizontalAdvance(title);
    return std::ceil(std::max(bold, regular));
}

Size SegmentedControl::sizeThatFits(Size available) const
{
    // Segments of one width, the widest title's, as the platform draws them.
    double widest = 0;
    for (size_t index = 0; index < m_segments.size(); ++index)
        widest = std::max(widest, titleWidth(index) + 2 * kSegmentTitlePadding);
    double width = widest * double(m_segments.size());
    if (available.width > 0)
        width = std::min(width, available.width);
    return { width, kSegmentHeight };
}

Rect SegmentedControl::rectForSegment(size_t index) const
{
    if (index >= m_segments.size())
        return {};
    const double total = bounds().width;
    const size_t count = m_segments.size();
    // Equal segments when the widest title fits in each; otherwise each title gets its own room
    // and the room left over is shared, or, when even that is short, the room is shared in
    // proportion to the titles.
    std::vector<double> needed(count);
    double sum = 0, widest = 0;
    for (size_t segment = 0; segment < count; ++segment) {
        needed[segment] = titleWidth(segment) + 2 * kSegmentTitlePadding;
        sum += needed[segment];
        widest = std::max(widest, needed[segment]);
    }
    std::vector<double> widths(count, total / double(count));
    if (widest * double(count) > total && sum > 0) {
        for (size_t segment = 0; segment < count; ++segment)
            widths[segment] = sum <= total ? needed[segment] + (total - sum) / double(count) : total * needed[segment] / sum;
    }
    double x = 0;
    for (size_t segment = 0; segment < index; ++segment)
        x += widths[segment];
    return { x, 0, widths[index], bounds().height };
}

Rect SegmentedControl::textRectForSegment(size_t index) const
{
    const Rect segment = rectForSegment(index);
    const double inset = std::min(kSegmentTitlePadding, segment.width / 4);
    return { segment.x + inset, segment.y, std::max(0.0, segment.width - 2 * inset), segment.height };
}

Font SegmentedControl::fontForSegment(size_t index) const
{
    const bool bold = long(index) == m_selected;
    // A segment narrower than its title shrinks the title's type to fit, down to a floor.
    const double room = textRectForSegment(index).width;
    double size = kTitlePointSize;
    if (index < m_segments.size()) {
        const QString title = QString::fromStdString(m_segments[index]);
        while (size > kSmallestTitlePointSize && QFontMetricsF(paintedTextFont(size, bold)).horizontalAdvance(title) > room)
            size -= 0.5;
    }
    return { size, bold };
}

bool SegmentedControl::keyPressed(const KeyPress& key)
{
    if (key.control || key.alt || m_segments.empty())
        return false;
    const long last = long(m_segments.size()) - 1;
    long index = m_selected;
    switch (key.key) {
    case KeyPress::Key::Left: index = std::max(0L, m_selected - 1); break;
    case KeyPress::Key::Right: index = std::min(last, m_selected + 1); break;
    case KeyPress::Key::Home: index = 0; break;
    case KeyPress::Key::End: index = last; break;
    case KeyPress::Key::Space:
    case KeyPress::Key::Enter: index = m_selected >= last ? 0 : m_selected + 1; break;
    default: return false;
    }
    if (isEnabled() && index != m_selected) {
        m_selected = index;
        widget()->update();
        sendActions(ControlEvent::ValueChanged);
    }
    return true;
}

void SegmentedControl::touchesEnded(Point location, bool inside)
{
    if (isEnabled() && inside && !m_segments.empty()) {
        long index = long(m_segments.size()) - 1;
        for (size_t segment = 0; segment < m_segments.size(); ++segment) {
            if (location.x < rectForSegment(segment).maxX()) {
                index = long(segment);
                break;
            }
        }
        if (index != m_selected) {
            m_selected = index;
            widget()->update();
            sendActions(ControlEvent::ValueChanged);
        }
    }
    Control::touchesEnded(location, inside);
}

void SegmentedControl::paint(Painter& painter)
{
    View::paint(painter);
    if (m_segments.empty())
        return;
    for (size_t index = 0; index < m_segments.size(); ++index) {
        const Rect rect = rectForSegment(index);
        if (long(index) == m_selected)
            painter.fillRect({ rect.x + 2, 2, rect.width - 4, rect.height - 4 }, selectedSegmentTintColor, 6);
        const Font font = fontForSegment(index);
        const Rect text = textRectForSegment(index);
        // Even the smallest type too wide: the title ends in an ellipsis rather than being cut.
        const QString title = QFontMetricsF(paintedTextFont(font.pointSize, font.bold))
                                  .elidedText(QString::fromStdString(m_segments[index]), Qt::ElideRight, text.width);
        painter.drawText(text, title.toStdString(), tintColor(), font.pointSize, font.bold, int(TextAlignment::Center));
    }
}

// MARK: - Progress

ProgressView::ProgressView()
{
    setFrame({ 0, 0, 100, 4 });
}

void ProgressView::setProgress(float progress, bool)
{
    m_progress = std::clamp(progress, 0.0f, 1.0f);
    widget()->update();
}

void ProgressView::paint(Painter& painter)
{
    painter.fillRect(bounds(), trackTintColor, bounds().height / 2);
    painter.fillRect({ 0, 0, bounds().width * m_progress, bounds().height }, progressTintColor.value_or(tintColor()), bounds().height / 2);
}

// MARK: - Activity indicator

ActivityIndicatorView::ActivityIndicatorView()
{
    setFrame({ 0, 0, 20, 20 });
    setHidden(true);
}

void ActivityIndicatorView::startAnimating()
{
    if (m_animating)
        return;
    m_animating = true;
    setHidden(false);
    std::weak_ptr<View> weak = weak_from_this();
    m_timer = Timer::scheduledTimer(0.1, true, [weak](Timer& timer) {
        auto self = std::static_pointer_cast<ActivityIndicatorView>(weak.lock());
        if (!self) {
            timer.invalidate();
            return;
        }
        self->m_phase = (self->m_phase + 1) % 8;
        self->widget()->update();
    });
}

void ActivityIndicatorView::stopAnimating()
{
    m_animating = false;
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    if (hidesWhenStopped)
        setHidden(true);
}

void ActivityIndicatorView::paint(Painter& painter)
{
    const double size = std::min(bounds().width, bounds().height);
    const double cx = bounds().width / 2, cy = bounds().height / 2;
    for (int spoke = 0; spoke < 8; ++spoke) {
        const double angle = spoke * M_PI / 4;
        const double alpha = 0.25 + 0.75 * double((spoke - m_phase + 8) % 8) / 7.0;
        const double r = size * 0.35;
        painter.fillRect({ cx + r * std::cos(angle) - 1.5, cy + r * std::sin(angle) - 1.5, 3, 3 }, color.withAlpha(alpha), 1.5);
    }
}

// MARK: - Stack

void StackView::addArrangedSubview(const std::shared_ptr<View>& view)
{
    m_arranged.push_back(view);
    addSubview(view);
    layoutIfNeeded();
}

void StackView::removeArrangedSubview(const std::shared_ptr<View>& view)
{
    m_arranged.erase(std::remove(m_arranged.begin(), m_arranged.end(), view), m_arranged.end());
    layoutIfNeeded();
}

void StackView::layoutSubviews()
{
    std::vector<std::shared_ptr<View>> shown;
    for (auto& view : m_arranged) {
        if (!view->isHidden())
            shown.push_back(view);
    }
    if (shown.empty())
        return;
    const bool vertical = m_axis == LayoutAxis::Vertical;
    const double length = vertical ? bounds().height : bounds().width;
    const double across = vertical ? bounds().width : bounds().height;
    const double spaces = spacing * double(shown.size() - 1);
    double position = 0;
    for (size_t index = 0; index < shown.size(); ++index) {
        auto& view = shown[index];
        double size;
        if (distribution == StackDistribution::FillEqually) {
            size = (length - spaces) / double(shown.size());
        } else {
            const Size natural = view->sizeThatFits(vertical ? Size { across, 1e6 } : Size { 1e6, across });
            size = vertical ? natural.height : natural.width;
            if (index + 1 == shown.size())
                size = std::max(size, length - position); // the last one takes what is left
        }
        view->setFrame(vertical ? Rect { 0, position, across, size } : Rect { position, 0, size, across });
        position += size + spacing;
    }
}

} // namespace tessaline::ui
