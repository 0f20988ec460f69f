#pragma once
// The older kind of settings switch row: bound to one preference key, its switch applies the
// side effects of a few special keys itself (authentication, notifications, the application
// icon, the dark styles, keys that need a full refresh of the sources).

#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

#include <memory>
#include <string>

namespace tessaline {

class SettingsCell : public ui::TableViewCell {
public:
    static constexpr const char* kNotificationsAlertTitle = "Tessaline Notifications";
    static constexpr const char* kNotificationsAlertMessage = "Please enable Notifications from Settings->Tessaline->Notifications->Allow Notifications";
    static constexpr const char* kDeactivateReason
        = "Please authenticate yourself to deactivate FaceID / TouchID / Password authentication for packages management tasks";

    explicit SettingsCell(std::string reuseIdentifier = "SettingsCell");

    std::string keyToCheck;
    std::shared_ptr<ui::Label> optionLbl() const { return m_optionLbl; }
    std::shared_ptr<ui::Switch> optionSwitch() const { return m_optionSwitch; }

    // The switch's action.
    void switchAction(ui::Switch& sender);
    // The switch shows the stored value of keyToCheck.
    void setOptionState();

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> m_optionLbl;
    std::shared_ptr<ui::Switch> m_optionSwitch;
};

} // namespace tessaline
