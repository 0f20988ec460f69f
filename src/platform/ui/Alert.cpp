/*
 * Shows a title, a message and a set of actions on a modal card, and wraps the system clipboard
 * for the share sheet built on top of it. Actions are collected first; loadView() then makes one
 * button for each, and from there m_actions and m_buttons run in parallel by index. layout() fits
 * the card to the window, deciding which buttons scroll with the text. Taps, Escape and Enter all
 * end in tapped(), which dismisses the alert and runs the handler afterwards.
 */
#include "platform/ui/Alert.h"

#include "platform/ui/Application.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <algorithm>

namespace tessaline::ui {

AlertController::AlertController(std::string title, std::string message, AlertControllerStyle style)
    : m_message(std::move(message))
    , m_style(style)
{
    setTitle(title);
    setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
}

// Add actions before the view loads: buttons are made only in loadView(), so a later action gets
// none.
void AlertController::addAction(AlertAction action)
{
    m_actions.push_back(std::move(action));
}

// The index follows the order after loadView() has moved the cancel actions last: with Cancel
// added before OK, index 0 is OK.
std::shared_ptr<Button> AlertController::buttonForAction(size_t index) const
{
    return index < m_buttons.size() ? m_buttons[index] : nullptr;
}

void AlertController::loadView()
{
    auto view = std::make_shared<View>(Rect { 0, 0, Window::kDefaultWidth, Window::kDefaultHeight });
    view->setBackgroundColor(Color::white(0, 0.4));
    setView(view);
    m_card = std::make_shared<View>();
    m_card->setBackgroundColor(Color::white(0.97));
    m_card->setCornerRadius(13);
    view->addSubview(m_card);
    m_body = std::make_shared<ContentScrollView>();
    m_card->addSubview(m_body);
    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setFont(Font::boldSystemFontOfSize(17));
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    m_titleLabel->setNumberOfLines(0);
    m_titleLabel->setText(title());
    m_card->addSubview(m_titleLabel);
    m_messageLabel = std::make_shared<Label>();
    m_messageLabel->setFont(Font::systemFontOfSize(13));
    m_messageLabel->setTextAlignment(TextAlignment::Center);
    m_messageLabel->setNumberOfLines(0);
    m_messageLabel->setText(m_message);
    m_card->addSubview(m_messageLabel);
    // Cancel actions go last, as the platform orders them.
    std::stable_partition(m_actions.begin(), m_actions.end(), [](const AlertAction& a) { return a.style != AlertActionStyle::Cancel; });
    // The reordering above has to come before this loop, because each button captures its action's
    // index. The partition is stable, so Cancel, A, B becomes A, B, Cancel. The preferred mark is
    // stored in the action and moves with it.
    for (size_t index = 0; index < m_actions.size(); ++index) {
        auto button = std::make_shared<Button>();
        button->setTitle(m_actions[index].title);
        button->setEnabled(m_actions[index].enabled);
        button->setTitleColor(m_actions[index].style == AlertActionStyle::Destructive ? appearance().destructive : appearance().tint);
        if (m_actions[index].style == AlertActionStyle::Cancel || m_actions[index].preferred)
            button->titleLabel()->setFont(Font::boldSystemFontOfSize(17));
        // The controller owns the button, so a strong capture would form a cycle and keep both
        // alive. The weak pointer is set only if a shared_ptr owns the controller, as with make().
        std::weak_ptr<ViewController> weak = weak_from_this();
        button->addTarget(ControlEvent::TouchUpInside, [weak, index] {
            if (auto self = std::static_pointer_cast<AlertController>(weak.lock()))
                self->tapped(index);
        });
        m_card->addSubview(button);
        m_buttons.push_back(button);
    }
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The view can outlive the controller, so the raw this is used only after the weak pointer
    // shows it is still there.
    view->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
    layout();
}

// Works from the text height down to the card's frame. In a window 400 by 600, an alert is 270
// wide and an action sheet 384, and 584 of height is available. With 100 of text and 12 buttons,
// one of them Cancel, the buttons take 528, more than half, so only Cancel is pinned. The body is
// 100 + 11 * 44 = 584 tall but shows 540, and the card comes to 584 with its top at 8.
void AlertController::layout()
{
    const Rect bounds = view()->bounds();
    const double width = m_style == AlertControllerStyle::Alert ? std::min(270.0, bounds.width - 16) : bounds.width - 16;
    const double margin = 8;
    const double available = std::max(120.0, bounds.height - 2 * margin);
    const double buttonHeight = 44;
    double y = 16;
    const Size titleSize = m_titleLabel->sizeThatFits({ width - 32, 1e6 });
    // An empty title or message gets zero height, but the gaps after it stay.
    m_titleLabel->setFrame({ 16, y, width - 32, title().empty() ? 0 : titleSize.height });
    y += m_titleLabel->frame().height + 4;
    const Size messageSize = m_messageLabel->sizeThatFits({ width - 32, 1e6 });
    m_messageLabel->setFrame({ 16, y, width - 32, m_message.empty() ? 0 : messageSize.height });
    y += m_messageLabel->frame().height + 12;
    const double textHeight = y;
    const double allButtons = buttonHeight * double(m_buttons.size());
    // The buttons that always show below the scrolling part: all of them when they take no
    // more than half the window, else only the cancel button.
    std::vector<bool> pinned(m_buttons.size(), false);
    const bool tooTall = textHeight + allButtons > available;
    for (size_t index = 0; index < m_buttons.size(); ++index)
        pinned[index] = !tooTall || allButtons <= available / 2 || m_actions[index].style == AlertActionStyle::Cancel;
    double bodyHeight = textHeight, pinnedHeight = 0;
    // Every pass assigns each button to the card or the scrolling body again, since a resized
    // window can change which ones are pinned.
    for (size_t index = 0; index < m_buttons.size(); ++index) {
        if (pinned[index]) {
            m_card->addSubview(m_buttons[index]);
            pinnedHeight += buttonHeight;
        } else {
            m_body->contentView()->addSubview(m_buttons[index]);
            m_buttons[index]->setFrame({ 0, bodyHeight, width, buttonHeight });
            bodyHeight += buttonHeight;
        }
    }
    // The inner max keeps the height from going negative when the pinned buttons alone exceed the
    // available space.
    const double shownBody = std::min(bodyHeight, std::max(0.0, available - pinnedHeight));
    m_body->contentView()->addSubview(m_titleLabel);
    m_body->contentView()->addSubview(m_messageLabel);
    m_body->setFrame({ 0, 0, width, shownBody });
    // The content view's current y is carried over, so a new layout does not shift it vertically.
    m_body->contentView()->setFrame({ 0, m_body->contentView()->frame().y, width, bodyHeight });
    m_body->setContentSize({ width, bodyHeight });
    m_body->setScrollEnabled(bodyHeight > shownBody);
    y = shownBody;
    for (size_t index = 0; index < m_buttons.size(); ++index) {
        if (!pinned[index])
            continue;
        m_buttons[index]->setFrame({ 0, y, width, buttonHeight });
        y += buttonHeight;
    }
    const double height = y + (m_buttons.empty() ? 4 : 0);
    const double top = m_style == AlertControllerStyle::Alert ? (bounds.height - height) / 2 : bounds.height - height - margin;
    // available is at least 120, so in a very low window the card can be taller than the window.
    // The max then keeps its top edge at the margin instead of above the window.
    m_card->setFrame({ (bounds.width - width) / 2, std::max(margin, top), width, height });
}

// Exactly one action can end up preferred; an index out of range clears the mark from all. The
// bold title is chosen in loadView(), so call this before the view loads for the button to show
// it.
void AlertController::setPreferredAction(size_t index)
{
    for (size_t at = 0; at < m_actions.size(); ++at)
        m_actions[at].preferred = at == index;
}

// Disabled actions are ignored, even a preferred one. A single enabled action is chosen whatever
// its style. With Delete (destructive), Save (default) and Cancel, an alert picks Save, while an
// action sheet picks none.
std::optional<size_t> AlertController::defaultActionIndex() const
{
    std::optional<size_t> only, plain;
    size_t enabled = 0, plainCount = 0;
    for (size_t index = 0; index < m_actions.size(); ++index) {
        const auto& action = m_actions[index];
        if (!action.enabled)
            continue;
        if (action.preferred)
            return index;
        ++enabled;
        only = index;
        if (action.style == AlertActionStyle::Default) {
            ++plainCount;
            plain = index;
        }
    }
    if (enabled == 1)
        return only;
    if (plainCount == 1 && m_style == AlertControllerStyle::Alert)
        return plain;
    return std::nullopt;
}

std::optional<size_t> AlertController::cancelActionIndex() const
{
    for (size_t index = 0; index < m_actions.size(); ++index)
        if (m_actions[index].style == AlertActionStyle::Cancel && m_actions[index].enabled)
            return index;
    return std::nullopt;
}

// An action qualifies if it is enabled, has no handler and is not destructive. A second such
// action makes the answer ambiguous, so the result is then none.
std::optional<size_t> AlertController::closingActionIndex() const
{
    std::optional<size_t> closing;
    for (size_t index = 0; index < m_actions.size(); ++index) {
        const auto& action = m_actions[index];
        if (!action.enabled || action.handler || action.style == AlertActionStyle::Destructive)
            continue;
        if (closing)
            return std::nullopt;
        closing = index;
    }
    return closing;
}

bool AlertController::performCancelAction()
{
    // A key pressed while the alert is already closing is reported as handled but does nothing, so
    // no second action is run.
    if (isBeingDismissed())
        return true;
    if (auto index = cancelActionIndex()) {
        tapped(*index);
        return true;
    }
    // Without a cancel button, the one button that only closes the alert (an "OK" beside a
    // button that does something) is what Escape means.
    if (auto index = closingActionIndex()) {
        tapped(*index);
        return true;
    }
    // Otherwise the alert is answered with one of its buttons, not dismissed.
    return false;
}

bool AlertController::performDefaultAction()
{
    if (isBeingDismissed())
        return true;
    if (auto index = defaultActionIndex()) {
        tapped(*index);
        return true;
    }
    return false;
}

void AlertController::viewWillAppear(bool animated)
{
    ViewController::viewWillAppear(animated);
    applyAppearance();
}

// Recolours an alert that is already open, for example on a switch between light and dark.
void AlertController::traitCollectionDidChange(const TraitCollection& previous)
{
    ViewController::traitCollectionDidChange(previous);
    applyAppearance();
}

void AlertController::applyAppearance()
{
    // The card and labels exist only after loadView(), so an earlier call does nothing.
    if (!m_card)
        return;
    // The application's darkCards setting wins when it has a value; otherwise the trait collection
    // decides.
    const bool dark = appearance().darkCards.value_or(traitCollection().userInterfaceStyle == UserInterfaceStyle::Dark);
    m_card->setBackgroundColor(dark ? Color::white(0.17) : Color::white(0.97));
    m_titleLabel->setTextColor(dark ? Color::whiteColor() : Color::blackColor());
    m_messageLabel->setTextColor(dark ? Color::white(0.85) : Color::blackColor());
    const Color tint = view()->tintColor();
    for (size_t index = 0; index < m_buttons.size(); ++index) {
        m_buttons[index]->setTintColor(tint);
        m_buttons[index]->setTitleColor(m_actions[index].style == AlertActionStyle::Destructive ? appearance().destructive : tint);
    }
}

void AlertController::tapped(size_t index)
{
    if (index >= m_actions.size() || !m_actions[index].enabled)
        return;
    // The handler runs only once the dismissal completes. The action is copied and self held
    // strongly, so both last until then even if the presenter lets go of the alert.
    const AlertAction action = m_actions[index];
    auto self = shared_from_this();
    dismissViewControllerAnimated(true, [self, action] {
        if (action.handler)
            action.handler(action);
    });
}

Pasteboard& Pasteboard::general()
{
    static Pasteboard pasteboard;
    return pasteboard;
}

void Pasteboard::setString(const std::string& text)
{
    // Counts writes made through this object only; text copied by another program does not change
    // it.
    ++m_changes;
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

std::string Pasteboard::string() const
{
    return QGuiApplication::clipboard()->text().toStdString();
}

void Pasteboard::setImage(const Image& image)
{
    ++m_changes;
    if (const QImage* picture = image.qimage())
        QGuiApplication::clipboard()->setImage(*picture);
}

Image Pasteboard::image() const
{
    const QImage picture = QGuiApplication::clipboard()->image();
    // A clipboard without a picture gives a null QImage, returned as an empty Image.
    return picture.isNull() ? Image() : Image(picture);
}

void presentShareSheet(const std::shared_ptr<ViewController>& from, const std::string& text, const std::string& title)
{
    presentShareSheet(from, text, title, {});
}

// With a text, one usable picture named "Icon" and one empty picture, the sheet offers Copy, Copy
// Icon and Cancel. A null presenter means nothing is shown.
void presentShareSheet(const std::shared_ptr<ViewController>& from, const std::string& text, const std::string& title,
    const std::vector<SharedPicture>& pictures)
{
    if (!from)
        return;
    auto sheet = AlertController::make(title, text, AlertControllerStyle::ActionSheet);
    // The handlers capture copies of the text and images, because they run after this function has
    // returned and its reference parameters may be gone.
    sheet->addAction({ "Copy", AlertActionStyle::Default, [text](const AlertAction&) { Pasteboard::general().setString(text); } });
    for (const auto& picture : pictures) {
        if (picture.image.isEmpty())
            continue;
        sheet->addAction({ "Copy " + picture.name, AlertActionStyle::Default, [image = picture.image](const AlertAction&) { Pasteboard::general().setImage(image); } });
    }
    sheet->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
    from->presentViewController(sheet, true);
}

} // namespace tessaline::ui
