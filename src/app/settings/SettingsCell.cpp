/*
 * Builds a settings row with a label and a switch tied to one preference key, and carries out what
 * flipping that switch entails. Whoever configures the cell sets keyToCheck and then calls
 * setOptionState, which reads the stored value into the switch; a flip runs switchAction, which
 * goes the other way. That method writes the key first, after an owner check for the
 * authentication key, and then runs the follow-ups some keys have. None of the keys with
 * follow-ups waits for an answer, so their value is already stored by then.
 */
#include "app/settings/SettingsCell.h"

#include "kit/containers/RootViewController.h"
#include "app/settings/SettingsPlistViewController.h"
#include "kit/theme/ZPAlternateIcon.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/sources/ZPRSources.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/OwnerAuthentication.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

namespace tessaline {

namespace {

TessalinePersistentPreferences& preferences()
{
    return TessalinePersistentPreferences::sharedInstance();
}

// Pairs the two calls so that a single flip reaches the file at once. Code that changes several
// keys calls setValue for each and saves once, as the dark styles do below.
void setAndSave(const std::string& key, bool value)
{
    preferences().setValue(key, value);
    preferences().saveToFile();
}

// Looks up the screen when the alert is due, because the answers that lead here arrive later, when
// another screen may be on top. Without a key window or a screen the alert is dropped silently.
void presentAlertOnTopmostScreen(const std::string& title, const std::string& message, const std::string& button)
{
    auto window = ui::Window::keyWindow();
    if (!window)
        return;
    auto top = window->topPresentedViewController();
    if (!top)
        return;
    auto alert = ui::AlertController::make(ZPLocalizedString(title), ZPLocalizedString(message));
    alert->addAction({ ZPLocalizedString(button), ui::AlertActionStyle::Cancel, nullptr });
    top->presentViewController(alert, true);
}

} // namespace

SettingsCell::SettingsCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
    m_optionLbl = std::make_shared<ui::Label>();
    m_optionLbl->setFont(ui::Font::systemFontOfSize(17));
    contentView()->addSubview(m_optionLbl);
    m_optionSwitch = std::make_shared<ui::Switch>();
    m_optionSwitch->setFrame({ 0, 0, 51, 31 });
    contentView()->addSubview(m_optionSwitch);
    // The cell owns the switch and the switch holds this action, so a shared pointer to the cell
    // here would keep both alive for good.
    ui::TableViewCell* self = this;
    m_optionSwitch->addTarget(ui::ControlEvent::ValueChanged, [self] {
        auto* cell = static_cast<SettingsCell*>(self);
        cell->switchAction(*cell->m_optionSwitch);
    });
}

void SettingsCell::setOptionState()
{
    m_optionSwitch->setOn(preferences().boolForKey(keyToCheck));
}

void SettingsCell::layoutSubviews()
{
    ui::TableViewCell::layoutSubviews();
    // A layout that runs before the constructor has made the switch ends here. The label is
    // created earlier, so this one test covers both.
    if (!m_optionSwitch)
        return;
    const ui::Rect bounds = this->bounds();
    m_optionSwitch->setFrame({ bounds.width - 16 - 51, (bounds.height - 31) / 2, 51, 31 });
    // The 28 is the left margin of 16 plus a gap of 12 before the switch. At a width of 375 the
    // label spans 16 to 296 and the switch starts at 308; below 95 the label's width stays at 0.
    m_optionLbl->setFrame({ 16, 0, std::max(0.0, bounds.width - 16 - 51 - 28), bounds.height });
}

void SettingsCell::switchAction(ui::Switch& sender)
{
    const bool on = sender.isOn();
    // The later callbacks work with this copy, since a reused cell may have been given another key
    // by the time the owner answers.
    const std::string key = keyToCheck;
    auto toggle = std::static_pointer_cast<ui::Switch>(sender.shared_from_this());
    std::weak_ptr<ui::Switch> weakToggle = toggle;

    // Writing the key.
    if (key == "AuthenticationForPackagesManagementTasks") {
        performOnDefaultThread([key, on, weakToggle] {
            // A change that cannot be confirmed is not kept: the switch goes back to what is stored.
            auto restore = [key, weakToggle] {
                if (auto toggle = weakToggle.lock())
                    toggle->setOn(preferences().boolForKey(key), true);
            };
            // Without a way to ask the owner, turning the protection off is let through:
            // refusing it would leave every protected task refused for good.
            if (!OwnerAuthentication::canEvaluatePolicy() && !on) {
                Dispatch::main().async([key] { setAndSave(key, false); });
                return;
            }
            if (!OwnerAuthentication::canEvaluatePolicy()) {
                Dispatch::main().async([restore, on] {
                    restore();
                    presentAlertOnTopmostScreen(RootViewController::kAuthenticationAlertTitle, RootViewController::authenticationUnavailableMessage(),
                        on ? "Close" : "Cancel");
                });
                return;
            }
            const std::string reason = on ? RootViewController::kAuthenticationReason : kDeactivateReason;
            OwnerAuthentication::evaluatePolicy(ZPLocalizedString(reason), [key, on, restore](OwnerAuthenticationResult result) {
                Dispatch::main().async([key, on, restore, result] {
                    // If the check turns out to be impossible only once it is asked for, turning
                    // off still goes through, by the same rule as above. A failed check in either
                    // direction puts the switch back.
                    if (result == OwnerAuthenticationResult::Succeeded || (result == OwnerAuthenticationResult::CannotEvaluate && !on))
                        setAndSave(key, on);
                    else
                        restore();
                });
            });
        });
    } else if (!on) {
        setAndSave(key, false);
    } else if (key == "ShowNotificationsInsteadOfErrorAlerts") {
        auto request = SettingsPlistViewController::services().requestNotificationAuthorization;
        auto answer = [](bool granted, bool failed) {
            Dispatch::main().async([granted, failed] {
                if (!failed)
                    ZPLog("Notifications: registered for notifications");
                if (!granted)
                    presentAlertOnTopmostScreen(kNotificationsAlertTitle, kNotificationsAlertMessage, "OK");
            });
        };
        // Desktop notifications need no permission.
        if (request)
            request(answer);
        else
            answer(true, false);
        // Stored without waiting for the permission answer: a refusal shows the alert but leaves
        // the key on.
        setAndSave(key, true);
    } else {
        setAndSave(key, true);
    }

    // Follow-ups.
    if (key == "ShowIncompatiblePackages" || key == "OriginalCydiaSourcesIcons") {
        preferences().setValue("NeedsFullRefresh", true);
        ZPRSources::sharedSources().refreshAllSources();
    }
    if (key == "LegacyIcon") {
        if (on) {
            setAndSave("LegacyIcon", true);
            // A returned value is an error, so the true branch is the failure; passing nothing, as
            // below, selects the modern icon.
            if (ZPAlternateIcon::setAlternateIconName(std::string("LegacyIcon")))
                ZPLog("ERROR: Could not set legacy icon.");
        } else if (ZPAlternateIcon::setAlternateIconName(std::nullopt)) {
            ZPLog("ERROR: Could not set modern icon.");
        }
    }
    static const char* const kStyles[] = { "DarkMode", "AppleDarkMode", "TrueDarkMode" };
    if (key == kStyles[0] || key == kStyles[1] || key == kStyles[2]) {
        if (on) {
            // At most one dark style stays on: turning on TrueDarkMode stores false for DarkMode
            // and AppleDarkMode. Turning a style off leaves the other two as they are, and the
            // palette is worked out again in both cases.
            for (const char* other : kStyles) {
                if (key != other)
                    preferences().setValue(other, false);
            }
            preferences().saveToFile();
        }
        ZPPaletteManager::updatePaletteFromSettings();
    }
}

} // namespace tessaline
