#pragma once
// One top featured entry on a screen of its own: the banner picture, title and developer, a get
// button and the entry's Markdown description, with close, get and share. The presenter sets
// the entry and its picture and presents it (wrapped in a closable navigation); the package is
// looked up again before every action, since the store may have changed under the screen.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "webservices/maker/ZPFeaturedPackagesMethods.h"

#include <functional>
#include <memory>
#include <string>

namespace tessaline {

class ErrorViewController;

class FeaturedPackageViewController : public ZPPalettedViewController {
public:
    static constexpr double kButtonPadding = 34;
    static constexpr double kButtonTitleFontSize = 13;

    FeaturedPackageViewController();
    ~FeaturedPackageViewController() override;

    void setPackage(ZPFeaturedPackagesTop package) { m_package = std::move(package); }
    const ZPFeaturedPackagesTop& package() const { return m_package; }
    void setBannerImage(ui::Image image) { m_bannerImage = std::move(image); }

    void setContent();
    void close();
    void getPackage();
    void share();

    // "UPDATE" for an update not held, else "UNINSTALL" when installed, else "GET" (also when
    // the store lacks the package).
    static std::string getButtonTitleForIdentifier(const std::string& identifier);
    // The shared sentence with its link; every value of the link is percent-encoded, so a name
    // or location cannot add or change a parameter. Empty when the store lacks the package.
    static std::string shareTextForIdentifier(const std::string& identifier);

    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> authorLbl() const { return m_authorLbl; }
    std::shared_ptr<ui::Button> getBtn() const { return m_getBtn; }
    // The screen's own close and share buttons, shown when no navigation bar offers them.
    std::shared_ptr<ui::Button> closeBtn() const { return m_closeBtn; }
    std::shared_ptr<ui::Button> shareBtn() const { return m_shareBtn; }
    double getBtnWidthConstraint() const { return m_getBtnWidth; }
    std::shared_ptr<ui::ImageView> imageView() const { return m_imageView; }
    std::shared_ptr<ui::TextView> featuredDescriptionLbl() const { return m_descriptionView; }
    std::shared_ptr<ErrorViewController> lastErrorCard() const { return m_errorCard; }
    const std::string& lastSharedText() const { return m_lastSharedText; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void layoutPage();
    // Whether the screen stands without a navigation bar that closes it.
    bool needsOwnButtons() const;
    void showError(const std::string& title, const std::string& message);
    // Closes the screen however it was shown (dismissed, or popped off a tab's stack), then
    // runs `then`.
    void leave(std::function<void()> then);

    ZPFeaturedPackagesTop m_package;
    ui::Image m_bannerImage;
    std::shared_ptr<ui::ContentScrollView> m_scrollView;
    std::shared_ptr<ui::ImageView> m_imageView;
    std::shared_ptr<ui::Label> m_authorLbl;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::Button> m_getBtn;
    std::shared_ptr<ui::Button> m_closeBtn;
    std::shared_ptr<ui::Button> m_shareBtn;
    std::shared_ptr<ui::TextView> m_descriptionView;
    double m_getBtnWidth = kButtonPadding;
    std::shared_ptr<ErrorViewController> m_errorCard;
    std::string m_lastSharedText;
};

} // namespace tessaline
