#pragma once
// One screenshot of the full-size viewer: the image scaled whole into the cell.

#include "platform/ui/CollectionView.h"
#include "platform/ui/Controls.h"

namespace tessaline {

class ScreenshotsCell : public ui::CollectionViewCell {
public:
    static constexpr const char* kReuseIdentifier = "cell";
    explicit ScreenshotsCell(std::string reuseIdentifier = kReuseIdentifier);
    std::shared_ptr<ui::ImageView> screenshotImageView() const { return m_screenshotImageView; }
    void prepareForReuse() override;

private:
    std::shared_ptr<ui::ImageView> m_screenshotImageView;
};

} // namespace tessaline
