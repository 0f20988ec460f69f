/*
 * Presents a modal card with a title, a message and one or two buttons, positioned by arithmetic.
 * showWithTitle() just stores texts and an action; loadView() builds the views, setContent() fills
 * them at each appearance, and layout() turns the texts' sizes and the stored constraint values
 * into frames. The second button's action waits until the card's dismissal has completed.
 */
#include "kit/ErrorViewController.h"

#include "framework/callbacks/WeakCall.h"
#include "platform/DisplayText.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

#include <algorithm>

namespace tessaline {

using namespace ui;

namespace {
constexpr double kButtonHeight = 50;
constexpr double kCardMaxWidth = 350;
} // namespace

ErrorViewController::ErrorViewController()
{
    setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
}

// Touches no view, so it can run before the card is loaded. On a card already visible the new
// texts show after the next setContent().
void ErrorViewController::showWithTitle(const std::string& title, const std::string& message, int numberOfButtons,
    const std::string& closeText, const std::string& otherText, ZPErrorSelector selector)
{
    titleTxt = title;
    errorTxt = message;
    numberOfBtn = numberOfButtons;
    closeBtnTxt = closeText;
    otherBtnTxt = otherText;
    otherBtnAction = std::move(selector);
}

// Stores a block in place of a selector. A selector still held in otherBtnAction goes first when
// the button is pressed.
void ErrorViewController::showWithTitle(const std::string& title, const std::string& message, int numberOfButtons,
    const std::string& closeText, const std::string& otherText, std::function<void()> action)
{
    titleTxt = title;
    errorTxt = message;
    numberOfBtn = numberOfButtons;
    closeBtnTxt = closeText;
    otherBtnTxt = otherText;
    m_otherButtonActionBlock = std::move(action);
}

void ErrorViewController::loadView()
{
    // The layout the phone kept in a nib, built in code.
    auto root = std::make_shared<View>(Rect { 0, 0, Window::kDefaultWidth, Window::kDefaultHeight });
    setView(root);
    m_blurredBackground = std::make_shared<View>();
    // Black at 60 percent opacity: a plain dimming layer, with no blur applied.
    m_blurredBackground->setBackgroundColor(Color::white(0.0, 0.6));
    root->addSubview(m_blurredBackground);
    m_blurredBackground->setFillsSuperview(true);

    m_containerView = std::make_shared<View>();
    m_containerView->setBackgroundColor(Color::rgb(0.11, 0.11, 0.12));
    m_containerView->setCornerRadius(20);
    root->addSubview(m_containerView);

    m_errorTitle = std::make_shared<Label>();
    m_errorTitle->setFont(Font::boldSystemFontOfSize(20));
    m_errorTitle->setTextColor(Color::whiteColor());
    m_errorTitle->setTextAlignment(TextAlignment::Center);

    m_errorLbl = std::make_shared<Label>();
    m_errorLbl->setFont(Font::systemFontOfSize(15));
    m_errorLbl->setTextColor(Color::lightGrayColor());
    m_errorLbl->setTextAlignment(TextAlignment::Center);
    // The long press that copies the message is attached to this label in viewDidLoad().
    m_errorLbl->setUserInteractionEnabled(true);
    // A long message (forty lines of apt's errors) scrolls inside the card, whose buttons stay
    // in the window.
    m_messageScrollView = std::make_shared<ContentScrollView>();
    m_containerView->addSubview(m_messageScrollView);
    m_messageScrollView->contentView()->addSubview(m_errorTitle);
    m_messageScrollView->contentView()->addSubview(m_errorLbl);

    m_closeBtn = std::make_shared<Button>();
    m_closeBtn->setTitleColor(Color::whiteColor());
    m_containerView->addSubview(m_closeBtn);
    m_otherButton = std::make_shared<Button>();
    m_otherButton->setTitleColor(Color::whiteColor());
    m_containerView->addSubview(m_otherButton);

    // The card owns the buttons, so handlers that captured it strongly would form a cycle and keep
    // it alive.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<ErrorViewController>(weak.lock()); };
    m_closeBtn->addTarget(ControlEvent::TouchUpInside, [self] {
        if (auto card = self())
            card->close();
    });
    m_otherButton->addTarget(ControlEvent::TouchUpInside, [self] {
        if (auto card = self())
            card->otherBtnActionPressed();
    });
    // The root view may outlive the card; the weak pointer is checked before `this` is used.
    root->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
    layout();
}

void ErrorViewController::viewDidLoad()
{
    ViewController::viewDidLoad();
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto press = std::make_shared<LongPressGestureRecognizer>(weakCall(this, &ErrorViewController::handleLongPress));
    press->setMinimumPressDuration(0.5);
    m_errorLbl->addGestureRecognizer(press);
}

void ErrorViewController::viewWillAppear(bool animated)
{
    ViewController::viewWillAppear(animated);
    setOverrideUserInterfaceStyle(UserInterfaceStyle::Dark);
    setNeedsStatusBarAppearanceUpdate();
    // Runs at each appearance, which is why styleButton() removes its earlier handlers before
    // adding new ones.
    setContent();
}

// Applies the shared look and binds the two press animations. The TouchUpInside handlers from
// loadView() are left alone, so restyling a button keeps its action.
void ErrorViewController::styleButton(Button& button, const std::string& title, void (ErrorViewController::*highlight)(),
    void (ErrorViewController::*release)())
{
    button.setCornerRadius(kButtonCornerRadius);
    button.setTitle(title, ControlState::Normal);
    button.titleLabel()->setAdjustsFontSizeToFitWidth(true);
    button.setBackgroundColor(buttonColor());
    // The highlight methods fade the background to white, on which the normal white title would
    // vanish.
    button.setTitleColor(Color::darkGrayColor(), ControlState::Highlighted);
    // Registering the same action twice sends it once, as the platform's target-action does.
    button.removeTargets(ControlEvent::TouchDown);
    button.removeTargets(ControlEvent::TouchUpOutside);
    std::weak_ptr<ViewController> weak = weak_from_this();
    button.addTarget(ControlEvent::TouchDown, [weak, highlight] {
        if (auto card = std::static_pointer_cast<ErrorViewController>(weak.lock()))
            ((*card).*highlight)();
    });
    button.addTarget(ControlEvent::TouchUpOutside, [weak, release] {
        if (auto card = std::static_pointer_cast<ErrorViewController>(weak.lock()))
            ((*card).*release)();
    });
}

void ErrorViewController::setContent()
{
    // Callers may use setContent() before the card is shown, when the labels and buttons do not
    // exist yet.
    loadViewIfNeeded();
    // A card may tell what an operation's command reported: control and direction characters
    // in it are shown as what they are.
    m_errorTitle->setText(escapedForDisplay(titleTxt));
    m_errorTitle->setNumberOfLines(0);
    m_errorLbl->setText(escapedForDisplay(errorTxt));
    m_errorLbl->setNumberOfLines(0);
    styleButton(*m_closeBtn, closeBtnTxt, &ErrorViewController::closeButtonHighlight, &ErrorViewController::closeButtonRelease);
    const double screenWidth = view()->bounds().width;
    if (numberOfBtn == 1) {
        m_otherButton->setHidden(true);
        m_closeBtnTrailing.active = false;
        // This flag, together with the trailing constraint set below, sends layout() down its
        // one-button path.
        m_closeBtnWidth.active = false;
        m_singleButtonTrailing = LayoutConstraint { deviceIsPad() ? -(screenWidth * 0.25) : -32.0, true };
        if (deviceIsPad())
            m_closeBtnLeading.constant = screenWidth * 0.25;
    } else if (numberOfBtn == 2) {
        if (deviceIsPad()) {
            m_closeBtnLeading.constant = screenWidth * 0.25;
            m_otherButtonTrailing.constant = screenWidth * 0.25;
        }
        styleButton(*m_otherButton, otherBtnTxt, &ErrorViewController::otherButtonHighlight, &ErrorViewController::otherButtonRelease);
    }
    layout();
}

// Stacks the text area and the button row, then sizes the card around them. It measures the
// labels' current texts, so it has to run after any text change.
void ErrorViewController::layout()
{
    if (!m_containerView)
        return;
    const Rect bounds = view()->bounds();
    // A window 320 wide gives a card of 280 with 240 for the text; from 390 upward the card stays
    // at 350.
    const double width = std::min(kCardMaxWidth, bounds.width - 40);
    const double inner = width - 40;
    // The height of 1e6 is practically unbounded, so the result is the full wrapped height of the
    // text.
    const Size titleSize = m_errorTitle->sizeThatFits({ inner, 1e6 });
    const Size messageSize = m_errorLbl->sizeThatFits({ inner, 1e6 });
    // The title scrolls with the message: a title of many lines (a long address, a command's
    // words) would otherwise push the message and the buttons out of the window.
    const double textHeight = titleSize.height + 12 + messageSize.height;
    double y = 24;
    // The card keeps 20 points of the window free above and below it.
    const double fixed = y + 24 + kButtonHeight + 24;
    // The fixed parts take 24 + 24 + 50 + 24 = 122 points. In a window 568 high, 568 - 40 - 122 =
    // 406 remain: a text of 600 is shown 406 high and scrolls, one of 100 gets just its 100. A
    // very low window gives 0, not a negative height.
    const double shown = std::max(0.0, std::min(textHeight, bounds.height - 40 - fixed));
    m_messageScrollView->setFrame({ 20, y, inner, shown });
    // Keeps the reader's place: a new layout while scrolled by 80 puts the content at -80 instead
    // of back at the top.
    m_messageScrollView->contentView()->setFrame({ 0, -m_messageScrollView->contentOffset().y, inner, textHeight });
    m_messageScrollView->setContentSize({ inner, textHeight });
    // An overflow of half a point or less does not turn scrolling on.
    m_messageScrollView->setScrollEnabled(textHeight > shown + 0.5);
    m_errorTitle->setFrame({ 0, 0, inner, titleSize.height });
    m_errorLbl->setFrame({ 0, titleSize.height + 12, inner, messageSize.height });
    y += shown + 24;

    const double leading = m_closeBtnLeading.constant;
    if (m_singleButtonTrailing && m_singleButtonTrailing->active && !m_closeBtnWidth.active) {
        // Trailing edge at the card's trailing edge plus the (negative) constant.
        const double trailing = width + m_singleButtonTrailing->constant;
        // With a card of 350 and a constant of -32 the trailing edge is 318, so the button runs
        // from 20 to 318.
        m_closeBtn->setFrame({ leading, y, std::max(0.0, trailing - leading), kButtonHeight });
    } else {
        const double gap = m_closeBtnTrailing.constant;
        const double space = width - leading - m_otherButtonTrailing.constant - gap;
        // For a card of 350 the space is 350 - 20 - 20 - 12 = 298, so each button is 149 wide: the
        // first from 20 to 169, the second from 181 to 330.
        const double half = std::max(0.0, space / 2);
        m_closeBtn->setFrame({ leading, y, half, kButtonHeight });
        m_otherButton->setFrame({ leading + half + gap, y, half, kButtonHeight });
    }
    y += kButtonHeight + 24;
    // By now y is the card's whole height, for example 122 + 406 = 528, which leaves 20 points
    // above and below in a window of 568.
    m_containerView->setFrame({ (bounds.width - width) / 2, (bounds.height - y) / 2, width, y });
}

void ErrorViewController::close()
{
    dismissViewControllerAnimated(true);
}

// Reports the key as handled even during dismissal, so a repeated Escape does not start a second
// one.
bool ErrorViewController::performCancelAction()
{
    if (!isBeingDismissed())
        close();
    return true;
}

bool ErrorViewController::performDefaultAction()
{
    // A second Enter during dismissal must not run the action again.
    if (isBeingDismissed())
        return true;
    // When the second button is disabled, Enter closes the card instead.
    if (numberOfBtn >= 2 && m_otherButton && m_otherButton->isEnabled())
        otherBtnActionPressed();
    else
        close();
    return true;
}

// Delegate, selector and block are copied first, because the completion may run after the card is
// gone. The selector has priority; the block runs when there is no selector, the delegate no
// longer exists, or it does not respond.
void ErrorViewController::otherBtnActionPressed()
{
    std::weak_ptr<ZPErrorDelegate> delegate = m_delegate;
    auto selector = otherBtnAction;
    auto block = m_otherButtonActionBlock;
    dismissViewControllerAnimated(true, [delegate, selector, block] {
        if (selector) {
            if (auto target = delegate.lock(); target && selector(*target))
                return;
        }
        if (block)
            block();
    });
}

void ErrorViewController::closeButtonHighlight()
{
    // The animation holds the button itself and so does not depend on the card.
    auto button = m_closeBtn;
    animate(0.3, [button] { button->setBackgroundColor(Color::whiteColor()); });
}

// Bound to a finger lifted outside the button. A press completed inside closes the card without
// restoring the color.
void ErrorViewController::closeButtonRelease()
{
    auto button = m_closeBtn;
    animate(0.3, [button] { button->setBackgroundColor(buttonColor()); });
}

void ErrorViewController::otherButtonHighlight()
{
    auto button = m_otherButton;
    animate(0.3, [button] { button->setBackgroundColor(Color::whiteColor()); });
}

void ErrorViewController::otherButtonRelease()
{
    auto button = m_otherButton;
    animate(0.3, [button] { button->setBackgroundColor(buttonColor()); });
}

void ErrorViewController::handleLongPress(GestureRecognizer& recognizer)
{
    // A long press passes through several states; acting on Began alone copies once per press.
    if (recognizer.state() != GestureState::Began)
        return;
    // Copies the text as displayed, with escaped characters, not the raw errorTxt.
    Pasteboard::general().setString(m_errorLbl->text());
    auto alert = AlertController::make(LocalizedBundle::localizedString("The error has been copied", {}, ""), {}, AlertControllerStyle::Alert);
    std::weak_ptr<ViewController> weak = weak_from_this();
    std::weak_ptr<AlertController> weakAlert = alert;
    // The half second counts from the end of the presentation. Weak references keep the timer from
    // prolonging the life of card or alert.
    presentViewController(alert, true, [weak, weakAlert] {
        Dispatch::main().asyncAfter(0.5, [weak, weakAlert] {
            auto card = std::static_pointer_cast<ErrorViewController>(weak.lock());
            if (card)
                card->dismissAlertController(weakAlert.lock());
        });
    });
}

// The timer passes a locked weak pointer, which is null if the alert has already gone.
void ErrorViewController::dismissAlertController(const std::shared_ptr<ViewController>& alert)
{
    if (alert)
        alert->dismissViewControllerAnimated(true);
}

} // namespace tessaline
