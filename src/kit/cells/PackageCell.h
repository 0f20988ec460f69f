#pragma once
// The row of one package in every package list: icon, name, version, maintainer (or source)
// line, description, compatibility dot and a queue or installed mark. It follows the display
// preferences, and keeps its mark current through the package's queue-state notification.

#include "database/model/ZPRPackage.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/TableView.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessaline {

class ZPPalette;

class PackageCell : public ui::TableViewCell {
public:
    static constexpr double kRowHeight = 70;
    // The side of the icon, in points.
    static constexpr double kIconSize = 50;
    // The trailing spaces the description and the dot take, as the lists expect them.
    static constexpr double kDescriptionTrailingWithMark = 51;
    static constexpr double kDescriptionTrailingPlain = 16;
    static constexpr double kCompatibilityTrailing = 16;

    explicit PackageCell(std::string reuseIdentifier = "cell");
    ~PackageCell() override;

    // Fills the row and moves its queue-state subscription to this package.
    void updateWithPackage(const ZPRPackage& package);
    // Fills the row of a package list for the package stored under `identifier`: one that left
    // the database since the list was built shows empty fields until the next rebuild. While the
    // list moves, an icon not cached on disk is not fetched: the category's stands in until the
    // scroll comes to rest.
    void showListedPackage(const std::string& identifier, const ZPPalette* palette, bool listMoving);
    void updatePackageIcon();
    void updateQueuingIconWithPackage(const ZPRPackage& package);
    void updateQueuingIconWithOperation(std::uint64_t operation);
    // `imageName` names one of the marks ("installed", "install", "uninstall", "upgrade",
    // "downgrade", "reinstall"); empty hides the mark.
    void setQueueingIcon(const std::string& imageName, const ui::Color& color);
    void updateConpatibilityIndicatorWithPackageIdentifier(const std::string& identifier, const std::string& version);
    void updateVersionLabelShowingDowngradeIfNeededForPackage(const ZPRPackage& package);
    // Replaces the version text and lays the row out again, so that the label is as wide as
    // the new text (a text set after the layout would be cut to the width of the old one).
    void setVersionText(const std::string& text);
    // The description in full: as many lines as it needs instead of at most three (the row is
    // made as tall as heightForWholeDescription asks). A reused row starts without it.
    void setShowsWholeDescription(bool whole);
    bool showsWholeDescription() const { return m_wholeDescription; }
    // The height of a row of that width whose description shows the whole text, wrapped in the
    // space it has beside a mark; never less than kRowHeight.
    static double heightForWholeDescription(const std::string& text, double rowWidth);
    // The sub-line under the name: the maintainer, or the source's name when the preference
    // asks for it ("Unknown" without a source location).
    static std::string subinfoForPackage(const ZPRPackage& package);
    // The name, or the identifier for a package whose control data gave none.
    static std::string displayNameOfPackage(const ZPRPackage& package);
    // A mark image drawn in the colour (the mark is a template: only its shape is fixed).
    static ui::Image markImage(const std::string& name, const ui::Color& color);

    const std::string& packageIdentifier() const { return m_packageIdentifier; }
    void setPackageIdentifier(const std::string& identifier) { m_packageIdentifier = identifier; }
    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> versionLbl() const { return m_versionLbl; }
    std::shared_ptr<ui::Label> subinfoLbl() const { return m_subinfoLbl; }
    std::shared_ptr<ui::Label> descriptionLbl() const { return m_descriptionLbl; }
    std::shared_ptr<ui::ImageView> installOrQueueStatusImageView() const { return m_statusView; }
    std::shared_ptr<ui::View> compatibilityView() const { return m_compatibilityView; }
    std::shared_ptr<ui::View> separator() const { return m_separator; }
    std::shared_ptr<ui::View> iconFrame() const { return m_iconFrame; }
    double descriptionLblTrailingConstraint() const { return m_descriptionTrailing; }
    void setDescriptionLblTrailingConstraint(double constant);
    double compatibilityViewTrailingConstraint() const { return m_compatibilityTrailing; }
    // The name of the mark shown ("" when none).
    const std::string& queueingIconName() const { return m_markName; }
    // The icon's corner radius as a share of its height, and whether it has a hairline border
    // (the package lists use 0.25 with a border, the wishlist 0.2237 without).
    void setIconStyle(double cornerRatio, bool bordered);

    void layoutSubviews() override;

private:
    void refreshQueueStateLater();

    std::string m_packageIdentifier;
    std::shared_ptr<ui::View> m_iconFrame;
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::Label> m_versionLbl;
    std::shared_ptr<ui::Label> m_subinfoLbl;
    std::shared_ptr<ui::Label> m_descriptionLbl;
    std::shared_ptr<ui::ImageView> m_statusView;
    bool m_showsRepair = false; // the subinfo line says that the package needs repair
    std::shared_ptr<ui::View> m_compatibilityView;
    std::shared_ptr<ui::View> m_separator;
    std::string m_markName;
    double m_descriptionTrailing = kDescriptionTrailingPlain;
    double m_compatibilityTrailing = kCompatibilityTrailing;
    double m_iconCornerRatio = 0.25;
    bool m_iconBordered = true;
    bool m_wholeDescription = false;
    ObserverToken m_queueStateObserver;
};

} // namespace tessaline
