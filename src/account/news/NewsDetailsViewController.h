#pragma once
// One message of the maker's news whole: banner, title, author, date and text.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "webservices/maker/ZPStatistics.h"

#include <cstdint>
#include <memory>

namespace tessaline {

class NewsDetailsViewController : public ZPPalettedViewController {
public:
    static constexpr std::int64_t kMaximumBannerBytes = 4 << 20;
    // The banner's width to height, and the widest column the text is set in on a wide window.
    static constexpr double kBannerRatio = 1.78;
    static constexpr double kMaximumColumnWidth = 720;

    NewsDetailsViewController();
    ~NewsDetailsViewController() override;

    // Set before the screen is shown.
    void setNews(const ZPNews& news) { m_news = news; }
    const ZPNews& news() const { return m_news; }

    void setContent();
    void close();
    void backSwipe();
    // The image the banner shows when the message's own cannot be had.
    static const ui::Image& defaultBanner();
    // Whether the banner is still being fetched.
    bool isLoadingBanner() const { return m_bannerFetches > 0; }

    std::shared_ptr<ui::Button> closeBtn() const { return m_closeBtn; }
    std::shared_ptr<ui::Label> titleLbl() const { return m_titleLbl; }
    std::shared_ptr<ui::Label> authorLbl() const { return m_authorLbl; }
    std::shared_ptr<ui::Label> dateLbl() const { return m_dateLbl; }
    std::shared_ptr<ui::ImageView> imageView() const { return m_imageView; }
    double imageViewHeightConstraint() const { return m_imageViewHeight; }
    std::shared_ptr<ui::Label> newsContentLbl() const { return m_newsContentLbl; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;
    bool performCancelAction() override;

private:
    void layout();
    void fetchBanner();

    ZPNews m_news;
    double m_imageViewHeight = 0;
    int m_bannerFetches = 0;
    std::shared_ptr<ui::ContentScrollView> m_scrollView;
    std::shared_ptr<ui::Button> m_closeBtn;
    std::shared_ptr<ui::Label> m_titleLbl;
    std::shared_ptr<ui::Label> m_authorLbl;
    std::shared_ptr<ui::Label> m_dateLbl;
    std::shared_ptr<ui::ImageView> m_imageView;
    std::shared_ptr<ui::Label> m_newsContentLbl;
};

} // namespace tessaline
