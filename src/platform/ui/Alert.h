#pragma once
// Alerts and action sheets: a title, a message and actions; a tapped action dismisses the
// alert and then runs its handler.

#include "platform/ui/Image.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"

namespace tessaline::ui {

enum class AlertActionStyle { Default = 0, Cancel = 1, Destructive = 2 };
enum class AlertControllerStyle { ActionSheet = 0, Alert = 1 };

struct AlertAction {
    std::string title;
    AlertActionStyle style = AlertActionStyle::Default;
    std::function<void(const AlertAction&)> handler;
    bool enabled = true;
    // The default button: Enter chooses it.
    bool preferred = false;
};

class AlertController : public ViewController {
public:
    AlertController(std::string title, std::string message, AlertControllerStyle style);
    static std::shared_ptr<AlertController> make(std::string title, std::string message, AlertControllerStyle style = AlertControllerStyle::Alert)
    {
        return std::make_shared<AlertController>(std::move(title), std::move(message), style);
    }
    std::string message() const { return m_message; }
    AlertControllerStyle preferredStyle() const { return m_style; }
    void addAction(AlertAction action);
    const std::vector<AlertAction>& actions() const { return m_actions; }
    // The button of an action, once the view is loaded.
    std::shared_ptr<Button> buttonForAction(size_t index) const;
    std::shared_ptr<Label> titleLabel() const { return m_titleLabel; }
    // The card and its scrolling part (the card never grows past the window).
    std::shared_ptr<View> cardView() const { return m_card; }
    std::shared_ptr<ContentScrollView> bodyScrollView() const { return m_body; }
    std::shared_ptr<Label> messageLabel() const { return m_messageLabel; }

    // Makes the action at that position (in the order added) the default button.
    void setPreferredAction(size_t index);
    // The default button: the preferred action, else the only action, else the only one that
    // neither cancels nor destroys. None when the choice would be a guess.
    std::optional<size_t> defaultActionIndex() const;
    std::optional<size_t> cancelActionIndex() const;
    // The only enabled button that does nothing but close the alert, if there is one.
    std::optional<size_t> closingActionIndex() const;

    void loadView() override;
    void viewWillAppear(bool animated) override;
    void traitCollectionDidChange(const TraitCollection& previous) override;
    // Escape: the cancel action, as a tap on it, else the only button that just closes the
    // alert; Enter: the default button.
    bool performCancelAction() override;
    bool performDefaultAction() override;
    // The colours of the card: dark or light as the application's palette (see Appearance.h),
    // else as the screen's appearance, with the view's tint on the buttons.
    void applyAppearance();

private:
    void layout();
    void tapped(size_t index);
    std::string m_message;
    AlertControllerStyle m_style;
    std::vector<AlertAction> m_actions;
    std::shared_ptr<View> m_card;
    // The part of the card that scrolls when the card would be taller than the window: the
    // texts, and the buttons too when there are more than half a window of them.
    std::shared_ptr<ContentScrollView> m_body;
    std::shared_ptr<Label> m_titleLabel;
    std::shared_ptr<Label> m_messageLabel;
    std::vector<std::shared_ptr<Button>> m_buttons;
};

// The general pasteboard (the system clipboard).
class Pasteboard {
public:
    static Pasteboard& general();
    void setString(const std::string& text);
    std::string string() const;
    void setImage(const Image& image);
    Image image() const;
    int changeCount() const { return m_changes; }

private:
    int m_changes = 0;
};

// Share as a small dialog that offers to copy the text.
void presentShareSheet(const std::shared_ptr<ViewController>& from, const std::string& text, const std::string& title = {});

// A picture shared beside the text, offered as "Copy <name>".
struct SharedPicture {
    std::string name;
    Image image;
};
// The same with pictures: each one that is not empty is offered after the text, in order.
void presentShareSheet(const std::shared_ptr<ViewController>& from, const std::string& text, const std::string& title,
    const std::vector<SharedPicture>& pictures);

} // namespace tessaline::ui
