#pragma once
// The modal card for errors, notices and two-way questions: a title, a message, a close button
// and optionally a second button whose action runs after the card has gone. Always dark,
// whatever the palette.

#include "platform/ui/Gesture.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>

namespace tessaline {

// Marks objects that receive a card's second-button selector.
class ZPErrorDelegate {
public:
    virtual ~ZPErrorDelegate() = default;
};

// A selector sent to the delegate without arguments: answers whether the delegate responds to
// it (and so received it).
using ZPErrorSelector = std::function<bool(ZPErrorDelegate&)>;

// The selector of a method of T; a delegate that is not a T does not respond to it.
template<typename T> ZPErrorSelector errorSelector(void (T::*method)())
{
    return [method](ZPErrorDelegate& delegate) {
        auto* target = dynamic_cast<T*>(&delegate);
        if (!target)
            return false;
        (target->*method)();
        return true;
    };
}

class ErrorViewController : public ui::ViewController {
public:
    // Constraint constants of the card's layout that the configuration changes.
    struct LayoutConstraint {
        double constant = 0;
        bool active = true;
    };

    ErrorViewController();
    // As created from the "ErrorViewController" layout.
    static std::shared_ptr<ErrorViewController> make() { return std::make_shared<ErrorViewController>(); }

    void showWithTitle(const std::string& title, const std::string& message, int numberOfButtons, const std::string& closeText,
        const std::string& otherText, ZPErrorSelector selector);
    void showWithTitle(const std::string& title, const std::string& message, int numberOfButtons, const std::string& closeText,
        const std::string& otherText, std::function<void()> action);

    std::shared_ptr<ZPErrorDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(const std::shared_ptr<ZPErrorDelegate>& delegate) { m_delegate = delegate; }

    // Configuration.
    std::string titleTxt;
    std::string errorTxt;
    int numberOfBtn = 0;
    std::string closeBtnTxt;
    std::string otherBtnTxt;
    ZPErrorSelector otherBtnAction;

    // Outlets.
    std::shared_ptr<ui::View> blurredBackground() const { return m_blurredBackground; }
    std::shared_ptr<ui::View> containerView() const { return m_containerView; }
    std::shared_ptr<ui::Label> errorTitle() const { return m_errorTitle; }
    std::shared_ptr<ui::Label> errorLbl() const { return m_errorLbl; }
    // Holds the message; it scrolls when the message is taller than the window leaves room for.
    std::shared_ptr<ui::ContentScrollView> messageScrollView() const { return m_messageScrollView; }
    std::shared_ptr<ui::Button> closeBtn() const { return m_closeBtn; }
    std::shared_ptr<ui::Button> otherButton() const { return m_otherButton; }
    LayoutConstraint& closeBtnLeadingConstraint() { return m_closeBtnLeading; }
    LayoutConstraint& closeBtnTrailingConstraint() { return m_closeBtnTrailing; }
    LayoutConstraint& closeBtnWidthConstraint() { return m_closeBtnWidth; }
    LayoutConstraint& otherButtonTrailingConstraint() { return m_otherButtonTrailing; }
    // The close button's trailing edge to the card's, added for a single button.
    std::optional<LayoutConstraint> singleButtonTrailingConstraint() const { return m_singleButtonTrailing; }

    // Actions.
    void close();
    void otherBtnActionPressed();
    void closeButtonHighlight();
    void closeButtonRelease();
    void otherButtonHighlight();
    void otherButtonRelease();
    void handleLongPress(ui::GestureRecognizer& recognizer);
    void dismissAlertController(const std::shared_ptr<ui::ViewController>& alert);
    void setContent();

    // Whether the device is a tablet; this platform's window is a phone's.
    static bool deviceIsPad() { return false; }

    static constexpr double kButtonCornerRadius = 15.0;
    static ui::Color buttonColor() { return ui::Color::rgb(0.24, 0.24, 0.24, 1.0); }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    ui::StatusBarStyle preferredStatusBarStyle() const override { return ui::StatusBarStyle::LightContent; }
    // Escape closes the card; Enter takes its default button: the other button of a card that
    // has two, else the close button.
    bool performCancelAction() override;
    bool performDefaultAction() override;

private:
    void layout();
    void styleButton(ui::Button& button, const std::string& title, void (ErrorViewController::*highlight)(), void (ErrorViewController::*release)());

    std::weak_ptr<ZPErrorDelegate> m_delegate;
    std::function<void()> m_otherButtonActionBlock;
    std::shared_ptr<ui::View> m_blurredBackground;
    std::shared_ptr<ui::View> m_containerView;
    std::shared_ptr<ui::Label> m_errorTitle;
    std::shared_ptr<ui::Label> m_errorLbl;
    std::shared_ptr<ui::ContentScrollView> m_messageScrollView;
    std::shared_ptr<ui::Button> m_closeBtn;
    std::shared_ptr<ui::Button> m_otherButton;
    LayoutConstraint m_closeBtnLeading { 20 };
    LayoutConstraint m_closeBtnTrailing { 12 }; // gap to the second button
    LayoutConstraint m_closeBtnWidth { 0 };     // half of the space left (computed)
    LayoutConstraint m_otherButtonTrailing { 20 };
    std::optional<LayoutConstraint> m_singleButtonTrailing;
};

} // namespace tessaline
