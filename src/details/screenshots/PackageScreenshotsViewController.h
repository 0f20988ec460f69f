#pragma once
// A package's screenshots full size, one at a time, in a presented screen with "Close". The
// details screen hands over the images it has already loaded; the viewer fetches nothing.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/Image.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tessaline {

class PackageScreenshotsViewController : public ZPPalettedViewController,
                                         public ui::CollectionViewDataSource,
                                         public ui::CollectionViewDelegate {
public:
    // Key k holds the k-th screenshot, counting from 1.
    using ScreenshotsDictionary = std::map<std::int64_t, ui::Image>;

    PackageScreenshotsViewController();

    void setScreenshotsDictionary(ScreenshotsDictionary screenshots);
    ScreenshotsDictionary screenshotsDictionary() const;
    // The screenshot shown first (from 0), the one the user tapped.
    void setInitialScreenshot(std::size_t index) { m_initialScreenshot = index; }
    // The screenshot on display (from 0).
    long currentScreenshot() const;
    std::shared_ptr<ui::CollectionView> screenshotsCollectionView() const { return m_collectionView; }

    void dismissVC();

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfItemsInSection(ui::CollectionView&, long section) override;
    std::shared_ptr<ui::CollectionViewCell> cellForItemAtIndexPath(ui::CollectionView&, ui::IndexPath indexPath) override;
    ui::Size sizeForItemAtIndexPath(ui::CollectionView&, ui::IndexPath) override;

private:
    void layout();
    mutable std::mutex m_mutex;
    ScreenshotsDictionary m_screenshots;
    std::shared_ptr<ui::CollectionView> m_collectionView;
    std::size_t m_initialScreenshot = 0;
    bool m_laidOut = false;
};

} // namespace tessaline
