#pragma once
// Copies the sources other package managers on the device (Cydia, Zebra, Sileo) list into
// Tessaline's own store: the last step of the first-launch setup, and again from the settings.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tessaline {

inline constexpr const char* ZPRSourceImportDidCompleteNotification = "ZPRSourceImportDidComplete";

class RepoTransferViewController : public ZPPalettedViewController {
public:
    // The list files each manager keeps, as device paths.
    static std::vector<std::string> cydiaListPaths();
    static std::vector<std::string> zebraListPaths();
    static std::vector<std::string> sileoListPaths();

    RepoTransferViewController();

    bool isInvokedFromSettings() const { return m_isInvokedFromSettings; }
    void setIsInvokedFromSettings(bool fromSettings) { m_isInvokedFromSettings = fromSettings; }
    bool cydiaSelected() const { return m_cydiaSelected; }
    bool zebraSelected() const { return m_zebraSelected; }
    bool sileoSelected() const { return m_sileoSelected; }

    void cydiaButton();
    void zebraButton();
    void sileoButton();
    void repoTransferContinueButton();
    void launchSourceImportFromSourceCollection(const std::set<std::string>& locations);
    void nextViewController();

    std::shared_ptr<ui::Label> titleLabel() const { return m_titleLabel; }
    std::shared_ptr<ui::Button> cydiaContainer() const { return m_cydia; }
    std::shared_ptr<ui::Button> zebraContainer() const { return m_zebra; }
    std::shared_ptr<ui::Button> sileoContainer() const { return m_sileo; }
    std::shared_ptr<ui::Button> continueButton() const { return m_continueButton; }
    std::shared_ptr<ui::ImageView> cydiaCheckbox() const { return m_cydiaCheckbox; }
    std::shared_ptr<ui::ImageView> zebraCheckbox() const { return m_zebraCheckbox; }
    std::shared_ptr<ui::ImageView> sileoCheckbox() const { return m_sileoCheckbox; }
    static ui::Image checkedImage();
    static ui::Image uncheckedImage();

    void loadView() override;
    void viewDidLoad() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void layout();
    void showSelections();
    // The plain-http warning for `plain`, to be shown over the import's progress.
    static std::shared_ptr<ui::ViewController> httpApprovalCard(const std::vector<std::string>& plain);

    bool m_cydiaSelected = false;
    bool m_zebraSelected = false;
    bool m_sileoSelected = false;
    bool m_isInvokedFromSettings = false;
    bool m_importing = false;
    // An import has just stored its sources: the setup goes on to the refresh's progress.
    bool m_imported = false;
    // Plain-http locations of the import, asked about once the screen has closed.
    std::vector<std::string> m_awaitingApproval;
    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::Label> m_messageLabel;
    std::shared_ptr<ui::Button> m_cydia;
    std::shared_ptr<ui::Button> m_zebra;
    std::shared_ptr<ui::Button> m_sileo;
    std::shared_ptr<ui::Button> m_continueButton;
    std::shared_ptr<ui::ImageView> m_cydiaCheckbox;
    std::shared_ptr<ui::ImageView> m_zebraCheckbox;
    std::shared_ptr<ui::ImageView> m_sileoCheckbox;
};

} // namespace tessaline
