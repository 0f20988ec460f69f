#pragma once
// One banner of the featured carousel: background picture, package icon, title, description and
// a line naming the developer and the source. A long press shrinks it; only a press that ends
// (not one the system cancels) asks to open the package.

#include "platform/ui/CollectionView.h"
#include "platform/ui/Gesture.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

class BigFeaturedCell : public ui::CollectionViewCell {
public:
    static constexpr const char* kReuseIdentifier = "cell";
    static constexpr double kPressedScale = 0.95;
    // The side of the package icon on the strip, in points.
    static constexpr double kIconSize = 56;

    explicit BigFeaturedCell(std::string reuseIdentifier = kReuseIdentifier);

    const std::optional<std::string>& packageIdentifier() const { return m_packageIdentifier; }
    void setPackageIdentifier(std::optional<std::string> identifier) { m_packageIdentifier = std::move(identifier); }
    bool isPressed() const { return m_isPressed; }

    // Told when a press begins (the carousel stops advancing) and when one ends with the
    // banner's package identifier; a cancelled press reports no identifier.
    std::function<void()> onPressBegan;
    std::function<void(const std::optional<std::string>&)> onPressEnded;
    // Told of a click (a press released before it became a long press) inside the banner.
    std::function<void()> onTap;

    void handleLongPressGesture(ui::GestureRecognizer& recognizer);
    void handleLongPressBegan();
    void handleLongPressEnded();
    void updatePackageIcon();

    std::shared_ptr<ui::ImageView> imageView() const { return m_imageView; }
    std::shared_ptr<ui::View> bottomBlur() const { return m_bottomBlur; }
    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> descriptionLbl() const { return m_descriptionLbl; }
    std::shared_ptr<ui::Label> maintainerSourceLbl() const { return m_maintainerSourceLbl; }
    std::shared_ptr<ui::LongPressGestureRecognizer> longPress() const { return m_longPress; }

    void layoutSubviews() override;
    void touchesEnded(ui::Point location, bool inside) override;

private:
    void configureGestureRecognizer();

    std::optional<std::string> m_packageIdentifier;
    bool m_isPressed = false;
    std::shared_ptr<ui::ImageView> m_imageView;
    std::shared_ptr<ui::View> m_bottomBlur;
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::Label> m_descriptionLbl;
    std::shared_ptr<ui::Label> m_maintainerSourceLbl;
    std::shared_ptr<ui::LongPressGestureRecognizer> m_longPress;
};

} // namespace tessaline
