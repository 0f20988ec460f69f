#pragma once
// The compact row of one package with its own get button: icon, name, a maintainer (or source)
// line and a capsule whose title says what a tap does. A tap hands the package to `onGet` (the
// owning screen queues it), a long press to `onOptions` (the package's options sheet), and the
// title follows the package's queue state from whatever screen changes it.

#include "database/model/ZPRPackage.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/TableView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

class GetPackageCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "getPackageCell";
    static constexpr double kRowHeight = 70;
    static constexpr double kIconSize = 50;
    static constexpr double kButtonHeight = 28;
    // The button is as wide as its title plus this.
    static constexpr double kButtonPadding = 32;
    static constexpr double kButtonTitleFontSize = 13;

    // A row with its button's tap and long press wired (what the table's factory makes).
    static std::shared_ptr<GetPackageCell> make(std::string reuseIdentifier = kReuseIdentifier);

    explicit GetPackageCell(std::string reuseIdentifier = kReuseIdentifier);
    ~GetPackageCell() override;

    // Name, subtitle and shapes; moves the queue-state observation to this package. The icon
    // image and the button title are the caller's next steps.
    void updateWithPackage(const ZPRPackage& package);
    // Works out the title now and shows it on the main thread (at once when already there).
    void updateButtonTitleWithPackage(const std::optional<ZPRPackage>& package, bool showsPaidLabel);
    void updatePackageIcon();

    const std::string& packageIdentifier() const { return m_packageIdentifier; }
    // Observes exactly this package's queue-state notification from now on.
    void setPackageIdentifier(const std::string& identifier);

    // What the button asks for, set by the screen that owns the table. `onGet` gets the
    // package and the button (where the queue's answer shows); `onOptions` runs on the main
    // queue after the long press began. Unset, a tap only animates the button.
    std::function<void(const std::string& identifier, const std::shared_ptr<ui::Button>& button)> onGet;
    std::function<void(const std::string& identifier)> onOptions;

    // The button's actions.
    void getPackage();
    void showOptionsAlert(const ui::GestureRecognizer& recognizer);

    // The first rule that holds: queued, an update not held, installed, a price (only when
    // asked to show it), else "GET". No package reads as "GET".
    static std::string buttonTitleForPackage(const std::optional<ZPRPackage>& package, bool showsPaidLabel);
    // The line under the name: the maintainer (or contact, or the source's contact), or the
    // source's name when the preference asks for it.
    static std::string subtitleForPackage(const ZPRPackage& package);

    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> maintainerLbl() const { return m_maintainerLbl; }
    std::shared_ptr<ui::Button> getBtn() const { return m_getBtn; }
    std::shared_ptr<ui::View> separator() const { return m_separator; }
    double getBtnWidthConstraint() const { return m_getBtnWidth; }

    void layoutSubviews() override;

private:
    void wireButton();
    void refreshTitleFromStore();

    std::string m_packageIdentifier;
    std::shared_ptr<ui::View> m_iconFrame;
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::Label> m_maintainerLbl;
    std::shared_ptr<ui::Button> m_getBtn;
    std::shared_ptr<ui::View> m_separator;
    double m_getBtnWidth = kButtonPadding;
    ObserverToken m_queueStateObserver;
};

} // namespace tessaline
