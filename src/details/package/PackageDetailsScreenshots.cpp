// The screenshots strip of the package details screen: downloads and their cache, the strip that
// pages on by itself, and the full-size viewer.

#include "details/package/PackageDetailsViewController.h"
#include "details/package/PackageDetailsSupport.h"

#include "details/screenshots/PackageScreenshotsViewController.h"
#include "database/packages/ZPRPackages.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/image/Image.h"
#include "platform/net/URLSession.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tessaline {

using namespace package_details;

namespace {

// The pixels are drawn through a rounded clip path onto a transparent canvas of the same size, so
// the corners outside the path stay see-through. The result keeps the scale of the source and so
// its size in points.
ui::Image roundedImage(const ui::Image& image, double radius)
{
    if (image.isEmpty())
        return image;
    QImage rounded(image.qimage()->size(), QImage::Format_ARGB32_Premultiplied);
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The radius is in points and the canvas in pixels: a radius of 8 on an image of scale 2 clips
    // at 16 pixels.
    const double pixels = radius * image.scale();
    path.addRoundedRect(QRectF(rounded.rect()), pixels, pixels);
    painter.setClipPath(path);
    painter.drawImage(0, 0, *image.qimage());
    painter.end();
    return ui::Image(rounded, image.scale());
}

} // namespace

void PackageDetailsViewController::makeScreenshotsSection()
{
    m_screenshotsTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_screenshotsTitle->setText(ZPLocalizedString("Screenshots"));
    m_screenshotsLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_screenshotsStrip = std::make_shared<ui::ScrollView>();
}

void PackageDetailsViewController::layoutScreenshots(PackageDetailsPage& page)
{
    page.place(m_screenshotsTitle, page.margin, page.inner, 28);
    page.y += 36;
    if (!m_screenshotsStrip->isHidden()) {
        // Each screenshot's box: one taller than the strip's target height is brought down to
        // it with its proportions kept; a lower one keeps its height and its width is scaled by
        // its height over the target. A single screenshot takes the whole width.
        std::vector<ui::Size> boxes;
        double height = 0;
        for (size_t i = 0; i < m_screenshotViews.size(); ++i) {
            const ui::Size size = m_screenshots[i].size();
            ui::Size box { 0, 0 };
            // If the target were 400, a screenshot of 600 by 800 would become 300 by 400. A height
            // of zero matches neither branch and leaves the box at 0 by 0.
            if (size.height > kScreenshotHeight)
                box = { size.width * kScreenshotHeight / size.height, kScreenshotHeight };
            else if (size.height > 0)
                box = { size.width * size.height / kScreenshotHeight, size.height };
            if (m_screenshotViews.size() == 1)
                box.width = page.inner;
            boxes.push_back(box);
            height = std::max(height, box.height);
        }
        page.place(m_screenshotsStrip, page.margin, page.inner, height);
        // The screenshots stand in a row in the strip's content, each centred on the row's
        // middle; the strip scrolls sideways only when they do not all fit, so ones that fit
        // always show where they are.
        double x = 0;
        for (size_t i = 0; i < m_screenshotViews.size(); ++i) {
            m_screenshotViews[i]->setFrame({ x, (height - boxes[i].height) / 2, boxes[i].width, boxes[i].height });
            x += boxes[i].width + 20;
        }
        // The last box added a gap that nothing follows, so it is taken off: boxes 100 and 150
        // wide give x = 290 and a content width of 270. With no boxes x is 0, and the maximum
        // keeps the width from going negative.
        const double contentWidth = std::max(0.0, x - 20);
        m_screenshotsStrip->setContentSize({ contentWidth, height });
        // This reads the bounds that place() has just set, so the strip has to be placed before
        // this line.
        m_screenshotsStrip->setScrollEnabled(contentWidth > m_screenshotsStrip->bounds().width);
        page.y += height + 20;
    } else {
        page.place(m_screenshotsLbl, page.margin, page.inner, page.fitted(m_screenshotsLbl, page.inner));
        page.y += m_screenshotsLbl->frame().height + 20;
    }
}

std::string PackageDetailsViewController::screenshotsCacheFolder()
{
    return DeviceRoot::supportPath("ScreenshotsCache");
}

// Positions count from 1: "com.example/tool" at position 2 gives "com.example_tool-2.png", and an
// empty identifier at 1 gives "_-1.png". loadScreenshots builds this name both to write the cache
// and to check it, so after a change of the scheme the stored paths no longer match and the
// screenshots are downloaded again.
std::string PackageDetailsViewController::screenshotFileName(const std::string& identifier, int position)
{
    // Only characters of a package name survive; a "/", "\" or control character becomes "_",
    // and a leading dot is kept from making "." or ".." names or hidden files.
    std::string safe;
    for (const char c : identifier) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes outside
        // ASCII.
        const auto byte = static_cast<unsigned char>(c);
        safe += (std::isalnum(byte) || c == '.' || c == '-' || c == '+' || c == '_') ? c : '_';
    }
    if (safe.empty() || safe.front() == '.')
        safe.insert(safe.begin(), '_');
    return safe + "-" + std::to_string(position) + ".png";
}

// Shows the cached files if the set is complete and otherwise downloads the whole set anew.
// m_packageDictionary has to be filled before the call; without addresses in it, neither the
// record nor the screen is touched.
void PackageDetailsViewController::loadScreenshots()
{
    std::vector<std::string> locations;
    if (const auto found = m_packageDictionary.find("screenshots"); found != m_packageDictionary.end() && found->second.array())
        for (const auto& entry : *found->second.array())
            if (entry.isString() && locations.size() < kMaximumScreenshots)
                locations.push_back(entry.stringValue());
    if (locations.empty())
        return;
    std::vector<std::string> cached;
    if (const auto found = m_packageDictionary.find("screenshotsLocalPaths"); found != m_packageDictionary.end() && found->second.array())
        for (const auto& entry : *found->second.array())
            cached.push_back(entry.stringValue());

    const std::string identifier = m_packageIdentifier;
    const std::string folder = screenshotsCacheFolder();
    auto weak = weakSelf();

    // The cache counts only when every screenshot has the file of its own position.
    if (cached.size() == locations.size()) {
        std::vector<ui::Image> images;
        for (size_t p = 0; p < cached.size(); ++p) {
            const std::string expected = folder + "/" + screenshotFileName(identifier, int(p + 1));
            // A stored path is opened only when it equals the path built here. One that differs or
            // does not decode ends the loop, the counts below then disagree, and the whole set is
            // downloaded again.
            const ui::Image image = cached[p] == expected ? ui::Image::imageWithContentsOfFile(expected) : ui::Image();
            if (image.isEmpty())
                break;
            images.push_back(image);
        }
        if (images.size() == cached.size()) {
            showScreenshots(std::move(images));
            return;
        }
        performOnDefaultThread([identifier] {
            if (ObjectStore::defaultStore())
                ZPRPackages::sharedPackages().clearScreenshotsLocalPaths(identifier);
        });
    }

    // Every download starts at once; each result keeps the position of its address, and the
    // cache list is written once, in order, after the last download ended.
    struct Round {
        // The completions of one call share this and keep it alive through the pointer each of
        // them copies. The mutex guards the data and the counter, as completions may run on
        // different threads.
        std::mutex mutex;
        std::vector<std::string> data;
        size_t finished = 0;
    };
    auto round = std::make_shared<Round>();
    round->data.resize(locations.size());
    for (size_t p = 0; p < locations.size(); ++p) {
        URLSession::sharedSession()->dataTaskWithURL(locations[p], [round, p, weak, identifier, folder, locations, count = locations.size()](std::string data,
                                                                        std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            // A missing response passes as long as there is no error. A status of 400 or more, or
            // too large a body, leaves the slot of that position empty.
            const bool usable = !error && (!response || response->statusCode < 400) && data.size() <= kMaximumImageBytes;
            {
                std::lock_guard lock(round->mutex);
                if (usable)
                    round->data[p] = std::move(data);
                // Failed downloads are counted too, or the round would not end. Of three
                // downloads, the first two to finish count 1 and 2 and return; the third counts 3
                // and goes on.
                if (++round->finished < count)
                    return;
            }
            // The last download: decode, cache and show, in list order.
            std::vector<ui::Image> images;
            std::vector<std::string> paths;
            FileSystem::createDirectory(folder);
            // The data is read without the lock from here on: the other completions stored theirs
            // and counted themselves under it before the last one got this far.
            for (size_t at = 0; at < count; ++at) {
                const ui::Image image = round->data[at].empty() ? ui::Image() : ui::Image::imageWithData(round->data[at]);
                if (image.isEmpty())
                    continue;
                // The name follows the place in the list, not the number of images so far: if the
                // second of three does not decode, the files are numbered 1 and 3.
                const std::string path = folder + "/" + screenshotFileName(identifier, int(at + 1));
                // Encoded here and written by FileSystem: the cache lies in the device root.
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                if (image.qimage()->save(&buffer, "PNG") && !FileSystem::writeAtomically(path, std::string_view(png.constData(), size_t(png.size()))))
                    paths.push_back(path);
                images.push_back(image);
            }
            const bool complete = paths.size() == count;
            // With 4 of 5 usable, the 4 are shown but the record stays as it is, so a partial list
            // is not taken for a full cache. With none usable, the screenshots are cleared from
            // the record.
            if (ObjectStore::defaultStore()) {
                if (images.empty())
                    ZPRPackages::sharedPackages().clearScreenshots(identifier);
                else if (complete)
                    ZPRPackages::sharedPackages().setScreenshots(identifier, locations, paths);
            }
            // The cache work above is done even if the screen has closed meanwhile; only the
            // display needs the screen.
            performOnMainThread([weak, images = std::move(images)]() mutable {
                auto screen = weak.lock();
                if (!screen)
                    return;
                screen->m_screenshotRetrievingFail = images.empty();
                screen->showScreenshots(std::move(images));
            });
        })->resume();
    }
}

// Replaces the whole strip, for cached and downloaded images alike. m_screenshots and
// m_screenshotViews are filled in step, so an index into one fits the other. An empty list leaves
// no timer and lets setContent show the text line instead of the strip.
void PackageDetailsViewController::showScreenshots(std::vector<ui::Image> images)
{
    auto apply = [this, images = std::move(images)] {
        m_screenshots.clear();
        for (const auto& view : m_screenshotViews)
            view->removeFromSuperview();
        m_screenshotViews.clear();
        auto weak = weakSelf();
        for (const auto& image : images) {
            m_screenshots.push_back(roundedImage(image, kScreenshotCornerRadius));
            auto view = std::make_shared<ui::ImageView>(m_screenshots.back());
            view->setContentMode(ui::ContentMode::ScaleAspectFit);
            // The index is taken right after the push, so it belongs to this view's screenshot.
            // The screen holds the strip and its views, so a strong pointer in the handler would
            // keep the screen alive.
            view->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak, index = m_screenshots.size() - 1](ui::GestureRecognizer&) {
                if (auto screen = weak.lock()) {
                    // What was clicked stays where it is for the next click.
                    screen->stopScreenshotPaging();
                    screen->presentScreenshots(index);
                }
            }));
            m_screenshotsStrip->addSubview(view);
            m_screenshotViews.push_back(view);
        }
        m_screenshotsCollectionViewPage = 0;
        m_screenshotsStrip->setContentOffset({ 0, 0 });
        // The old timer is stopped before another starts, or both would page the strip.
        if (m_timer)
            m_timer->invalidate();
        m_timer.reset();
        if (!m_screenshots.empty()) {
            auto weak = weakSelf();
            m_timer = Timer::scheduledTimer(kScreenshotPagingInterval, true, [weak](Timer& timer) {
                if (auto screen = weak.lock())
                    screen->autoScrollScreenshotsCollectionView();
                else
                    timer.invalidate();
            });
        }
        setContent();
    };
    performOnMainThread(std::move(apply));
}

// The viewer's dictionary is keyed from 1, while its initial screenshot is an index from 0. An
// index past the end opens the last screenshot: 7 with three screenshots becomes 2.
void PackageDetailsViewController::presentScreenshots(std::size_t index)
{
    if (m_screenshots.empty())
        return;
    PackageScreenshotsViewController::ScreenshotsDictionary screenshots;
    for (std::size_t p = 0; p < m_screenshots.size(); ++p)
        screenshots[std::int64_t(p + 1)] = m_screenshots[p];
    auto viewer = std::make_shared<PackageScreenshotsViewController>();
    viewer->setScreenshotsDictionary(std::move(screenshots));
    viewer->setInitialScreenshot(std::min(index, m_screenshots.size() - 1));
    m_lastOpened = viewer;
    auto navigation = ui::NavigationController::withRoot(viewer);
    if (auto own = navigationController())
        own->presentViewController(navigation, true);
    else
        presentViewController(navigation, true);
}

void PackageDetailsViewController::autoScrollScreenshotsCollectionView()
{
    if (m_screenshotViews.size() < 2)
        return;
    m_screenshotsCollectionViewPage = m_screenshotsCollectionViewPage + 1 >= m_screenshotViews.size() ? 0 : m_screenshotsCollectionViewPage + 1;
    // The frames are brought up to date before one of them is read for the target offset.
    layout();
    // The page's screenshot in the middle of the strip, as far as the row allows: a row that
    // fits stays still.
    const ui::Rect shot = m_screenshotViews[m_screenshotsCollectionViewPage]->frame();
    // A screenshot 200 wide at x = 240, in a strip 320 wide, gives 240 + 100 - 160 = 180.
    m_screenshotsStrip->setContentOffset({ shot.x + shot.width / 2 - m_screenshotsStrip->bounds().width / 2, 0 }, true);
}

// The timer is stopped but not dropped, which is why isAutoScrollingScreenshots also asks
// isValid(). Paging resumes when showScreenshots sets a new timer.
void PackageDetailsViewController::stopScreenshotPaging()
{
    if (m_timer)
        m_timer->invalidate();
}

bool PackageDetailsViewController::isAutoScrollingScreenshots() const
{
    return m_timer && m_timer->isValid();
}

void PackageDetailsViewController::scrollViewWillBeginDragging(ui::ScrollView& scrollView)
{
    // The page reports to this delegate as well, and scrolling the page must not stop the strip.
    if (&scrollView == m_screenshotsStrip.get())
        stopScreenshotPaging();
}

void PackageDetailsViewController::scrollViewDidEndWheelScrolling(ui::ScrollView& scrollView)
{
    if (&scrollView == m_screenshotsStrip.get())
        stopScreenshotPaging();
}

} // namespace tessaline
