// The header of the package details screen: banner, icon, name, get, repair and share buttons,
// the bar tint read from the banner, the header folding into the bar as the page scrolls, and
// the wishlist button of the bar.

#include "details/package/PackageDetailsViewController.h"
#include "details/package/PackageDetailsSupport.h"

#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"
#include "kit/extensions/ZPGetButton.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/tasks/ZPPackageRepairTask.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Bars.h"
#include "webservices/maker/ZPAccount.h"
#include "webservices/maker/ZPSynchronisers.h"

#include <QImage>

#include <algorithm>

namespace tessaline {

using namespace package_details;

// The header: banner, icon, name, developer, get, repair and share buttons, version and category.
void PackageDetailsViewController::makeHeader()
{
    m_bannerImageView = std::make_shared<ui::ImageView>();
    m_bannerImageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_iconView = std::make_shared<ui::ImageView>();
    m_iconView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_nameLbl = makeLabel(ui::Font::boldSystemFontOfSize(24), 2);
    m_verifiedIconView = std::make_shared<ui::ImageView>(ui::Image::imageWithSVG(":/icons/verified.svg", { 26, 26 }));
    m_verifiedIconView->setHidden(true);
    m_authorLbl = makeLabel(ui::Font::systemFontOfSize(15), 2);
    m_getBtn = makeButton({});
    m_getBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
    m_repairLbl = makeLabel(ui::Font::boldSystemFontOfSize(15));
    m_repairLbl->setText(ZPLocalizedString("Needs repair"));
    m_repairLbl->setHidden(true);
    m_repairBtn = makeButton(ZPLocalizedString("Repair"));
    m_repairBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
    m_repairBtn->setHidden(true);
    m_shareBtn = makeButton(ZPLocalizedString("Share"));
    m_shareBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
    m_versionLbl = makeLabel(ui::Font::boldSystemFontOfSize(15));
    m_versionLbl->setText(ZPLocalizedString("Version"));
    m_packageVersionLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_categoryLbl = makeLabel(ui::Font::boldSystemFontOfSize(15));
    m_categoryLbl->setText(ZPLocalizedString("Category"));
    m_packageCategoryLbl = makeLabel(ui::Font::systemFontOfSize(15));
}

void PackageDetailsViewController::layoutHeader(PackageDetailsPage& page)
{
    if (!m_bannerImageView->isHidden()) {
        page.place(m_bannerImageView, 0, page.width, std::max(0.0, m_bannerHeightConstant));
        page.y += m_bannerImageView->frame().height;
    }
    page.y += m_iconTopConstant;
    page.place(m_iconView, page.margin, kIconSize, kIconSize);
    m_iconView->setCornerRadius(kIconCornerRadius);
    // The badge sits on the icon's lower right corner, as a seal.
    m_verifiedIconView->setFrame({ page.margin + kIconSize - 20, m_iconView->frame().y + kIconSize - 20, 26, 26 });
    const double textX = page.margin + kIconSize + 16;
    const double textWidth = std::max(0.0, page.width - textX - page.margin);
    const double nameHeight = std::min(page.fitted(m_nameLbl, textWidth), 60.0);
    m_nameLbl->setFrame({ textX, page.y, textWidth, nameHeight });
    m_authorLbl->setFrame({ textX, page.y + nameHeight + 2, textWidth, std::min(page.fitted(m_authorLbl, textWidth), 40.0) });
    const double buttonsY = std::max(m_authorLbl->frame().y + m_authorLbl->frame().height + 10, page.y + kIconSize - 28);
    const double getWidth = m_getBtn->sizeThatFits({ 0, 0 }).width + 34;
    m_getBtn->setFrame({ textX, buttonsY, getWidth, 28 });
    m_shareBtn->setFrame({ textX + getWidth + 10, buttonsY, 70, 28 });
    m_getBtn->setCornerRadius(14);
    m_shareBtn->setCornerRadius(14);
    page.y = std::max(buttonsY + 28, page.y + kIconSize) + 20;

    const double column = page.inner / 2;
    m_versionLbl->setFrame({ page.margin, page.y, column, 20 });
    m_categoryLbl->setFrame({ page.margin + column, page.y, column, 20 });
    m_packageVersionLbl->setFrame({ page.margin, page.y + 22, column, 20 });
    m_packageCategoryLbl->setFrame({ page.margin + column, page.y + 22, column, 20 });
    page.y += 42 + 30;
    if (!m_repairLbl->isHidden()) {
        const double repairWidth = m_repairBtn->sizeThatFits({ 0, 0 }).width + 34;
        const double labelWidth = std::max(0.0, page.inner - repairWidth - 10);
        m_repairLbl->setFrame({ page.margin, page.y + 4, labelWidth, 20 });
        m_repairBtn->setFrame({ page.margin + page.inner - repairWidth, page.y, repairWidth, 28 });
        m_repairBtn->setCornerRadius(14);
        page.y += 28 + 30;
    }
}

ui::Color PackageDetailsViewController::getDominantColor(const ui::Image& image)
{
    if (image.isEmpty())
        return ui::Color::blackColor();
    const ui::Size size = image.size();
    const int width = int(size.width);
    const int height = int(size.height);
    if (width <= 0 || height <= 0)
        return ui::Color::blackColor();
    // One pixel a point, premultiplied: transparent areas pull the mean towards black.
    const QImage pixels = image.qimage()->scaled(width, height).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    std::uint64_t red = 0, green = 0, blue = 0;
    for (int row = 0; row < pixels.height(); ++row) {
        const uchar* line = pixels.constScanLine(row);
        for (int column = 0; column < pixels.width(); ++column) {
            red += line[column * 4];
            green += line[column * 4 + 1];
            blue += line[column * 4 + 2];
        }
    }
    const std::uint64_t count = std::uint64_t(width) * std::uint64_t(height);
    return ui::Color::rgb(float(red / count) / 255.0f, float(green / count) / 255.0f, float(blue / count) / 255.0f);
}

ui::Color PackageDetailsViewController::readableForegroundColorForBackgroundColor(const ui::Color& color)
{
    const double brightness = (color.red * 255 * 299 + color.green * 255 * 587 + color.blue * 255 * 114) / 1000;
    return brightness >= 200 ? ui::Color::blackColor() : ui::Color::whiteColor();
}

void PackageDetailsViewController::setBannerImage(const ui::Image& image)
{
    m_colorForNavBarTintColor = readableForegroundColorForBackgroundColor(getDominantColor(image));
    m_bannerImageView->setImage(image);
    applyBarTint();
}

void PackageDetailsViewController::updateGetButtonTitle()
{
    if (!m_getBtn)
        return;
    // Until the payment provider answers, the record alone draws the button.
    const bool available = !m_packageInfoWasFetched || m_packageAvailable;
    m_getBtn->setTitle(ZPRPackages::sharedPackages().getButtonTitleForPackageIdentifier(m_packageIdentifier, true, available,
        m_packageInfoWasFetched && m_packageOwned, m_packageInfoWasFetched ? m_packagePrice : std::nullopt));
    m_getBtn->setEnabled(available);
    m_getBtn->setAlpha(m_buttonAlpha);
    if (m_getBarBtnItem && m_headerCollapsed)
        transitionTopContent(true, true);
    updateRepairState();
    layout();
}

void PackageDetailsViewController::updateRepairState()
{
    if (!m_repairLbl)
        return;
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(m_packageIdentifier);
    const bool needsRepair = package && package->needsRepair();
    m_repairLbl->setHidden(!needsRepair);
    m_repairBtn->setHidden(!needsRepair);
    // Pressed, it waits for the end of its repair, which reads the state again.
    m_repairBtn->setEnabled(true);
}

void PackageDetailsViewController::repairPackage()
{
    if (m_repairBtn->isHidden() || !m_repairBtn->isEnabled())
        return;
    m_repairBtn->setEnabled(false);
    // The console opens as it does for a confirmed queue.
    if (TessalinePersistentPreferences::sharedInstance().boolForKey("AutoVerboseViewForPackageTasks"))
        NotificationCenter::defaultCenter().post("ShowVerboseView");
    ZPPackageRepairTask::queueRepair(m_packageIdentifier);
}

void PackageDetailsViewController::getPackage(const std::shared_ptr<ui::Button>& sender)
{
    if (sender && sender == m_getBtn)
        GetButton::animateButton(*sender);
    if (auto navigator = ZPNavigator::shared())
        navigator->queuePackage(m_packageIdentifier, std::nullopt, sender);
}

void PackageDetailsViewController::sharePackage()
{
    if (auto navigator = ZPNavigator::shared())
        navigator->sharePackage(m_packageIdentifier);
}

bool PackageDetailsViewController::isBarOverBanner() const
{
    auto navigation = navigationController();
    auto bar = navigation ? navigation->navigationBar() : nullptr;
    if (!bar || bar->isHidden() || !isViewLoaded() || m_bannerImageView->isHidden() || m_bannerImageView->image().isEmpty())
        return false;
    if (!bar->isVisibleOnScreen() || !m_bannerImageView->isVisibleOnScreen())
        return false;
    // The part of the banner that shows: the banner clipped to the page that scrolls it.
    const ui::Rect banner = m_bannerImageView->frameInWindow();
    const ui::Rect page = m_scrollView->frameInWindow();
    const double top = std::max(banner.y, page.y), bottom = std::min(banner.maxY(), page.maxY());
    const double left = std::max(banner.x, page.x), right = std::min(banner.maxX(), page.maxX());
    if (bottom <= top || right <= left)
        return false;
    const ui::Rect shown = bar->frameInWindow();
    return std::min(bottom, shown.maxY()) > std::max(top, shown.y) && std::min(right, shown.maxX()) > std::max(left, shown.x);
}

void PackageDetailsViewController::applyBarTint()
{
    auto navigation = navigationController();
    if (!navigation || !palette())
        return;
    const bool overBanner = m_colorForNavBarTintColor && !m_setNavBarAlpha && isBarOverBanner();
    navigation->navigationBar()->setTintColor(overBanner ? *m_colorForNavBarTintColor : palette()->tintColor());
}

bool PackageDetailsViewController::hasBannerHeader() const
{
    for (const char* key : { "banner", "sileoDepiction" })
        if (const auto found = m_packageDictionary.find(key); found != m_packageDictionary.end() && found->second.isString() && !found->second.stringValue().empty())
            return true;
    return false;
}

void PackageDetailsViewController::scrollViewDidScroll(ui::ScrollView& scrollView)
{
    // Re-laying out changes the content's height, which may move the offset again.
    if (&scrollView != m_scrollView.get() || !hasBannerHeader() || m_inScrollReaction)
        return;
    m_inScrollReaction = true;
    const double y = scrollView.contentOffset().y;
    auto navigation = navigationController();
    auto bar = navigation ? navigation->navigationBar() : nullptr;
    if (y > 0) {
        m_setNavBarAlpha = true;
        if (bar && palette()) {
            bar->setTintColor(palette()->tintColor());
            setNavigationBarColor(palette()->foregroundColor());
        }
        // The banner folds twice as fast as the page moves while the icon keeps its place under
        // it; a jump past the fold leaves the folded state, not a half-folded one.
        const double folded = std::min(y, kHeaderCollapseOffset);
        if (bar)
            bar->setAlpha(std::min(1.0, y / 49));
        m_bannerHeightConstant = kBannerHeight - 2 * folded;
        m_iconTopConstant = folded + 20;
        transitionTopContent(y >= kHeaderCollapseOffset);
    } else {
        if (m_setNavBarAlpha) {
            m_setNavBarAlpha = false;
            if (bar) {
                bar->setAlpha(1.0);
                // Clear only where the banner shows through the bar; a bar that stands above the
                // page would show the window behind it (white in every style) under the
                // palette's tint, so it takes back the palette's own colour.
                const bool overBanner = isBarOverBanner();
                if (overBanner || !palette())
                    setNavigationBarColor(ui::Color::clearColor());
                else
                    setNavigationBarColor(palette()->navBarColor());
            }
        }
        // Pulled past the top: the banner is its resting height plus the pull, however many
        // scroll events the pull took.
        m_bannerHeightConstant = kBannerHeight - y;
        m_iconTopConstant = 20;
        // At the top the header is unfolded, however far one turn of the wheel jumped.
        transitionTopContent(false);
    }
    layout();
    if (y <= 0)
        applyBarTint();
    m_inScrollReaction = false;
}

void PackageDetailsViewController::scrollViewDidEndDragging(ui::ScrollView& scrollView, bool)
{
    if (&scrollView != m_scrollView.get())
        return;
    const double y = scrollView.contentOffset().y;
    if (hasBannerHeader() && y <= 0) {
        m_bannerHeightConstant = kBannerHeight;
        layout();
    }
    transitionTopContent(y >= kHeaderCollapseOffset);
}

void PackageDetailsViewController::transitionTopContent(bool collapsed, bool force)
{
    const double alpha = collapsed ? 0.0 : 1.0;
    if (!m_getBtn || !m_getBarBtnItem || (m_getBtn->alpha() == alpha && !force))
        return;
    m_headerCollapsed = collapsed;
    for (const auto& part : std::vector<std::shared_ptr<ui::View>> { m_bannerImageView, m_authorLbl, m_nameLbl, m_iconView, m_verifiedIconView, m_shareBtn, m_getBtn })
        part->setAlpha(alpha);
    // Collapsed, the bar carries the name and a get button of its own.
    navigationItem().title = collapsed ? m_nameLbl->text() : "";
    if (collapsed) {
        // The get button's own title, whatever the queue made of it since the screen loaded.
        m_getBarBtnItem->title = m_getBtn->currentTitle();
        navigationItem().setRightBarButtonItem(m_getBarBtnItem);
    } else if (m_wishlistBtn) {
        navigationItem().setRightBarButtonItem(m_wishlistBtn);
    }
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

void PackageDetailsViewController::updateWishlistButton()
{
    m_wishlistImageName = boolFor("isInWishlist") ? "Fav" : "Not Fav";
    auto weak = weakSelf();
    m_wishlistBtn = ui::BarButtonItem::withTitle(boolFor("isInWishlist") ? "\u2665" : "\u2661", weakCall(weak, &PackageDetailsViewController::changeWishlistState));
    m_wishlistBtn->name = ZPLocalizedString(boolFor("isInWishlist") ? "Remove from Wishlist" : "Add to Wishlist");
    // While the header is folded the bar's right item is the get button.
    if (!m_headerCollapsed)
        navigationItem().setRightBarButtonItem(m_wishlistBtn);
    if (auto navigation = navigationController(); navigation && navigation->topViewController().get() == this)
        navigation->updateNavigationBar();
}

void PackageDetailsViewController::changeWishlistState()
{
    auto store = ObjectStore::defaultStore();
    if (!store)
        return;
    const bool wished = !boolFor("isInWishlist");
    const auto error = ZPRPackages::sharedPackages().setWishlisted(m_packageIdentifier, wished);
    if (error) {
        ZPLog("Wishlist change of %s failed: %s", m_packageIdentifier.c_str(), error->localizedDescription.c_str());
        return;
    }
    m_packageDictionary["isInWishlist"] = wished;
    updateWishlistButton();
    // Only once the change is stored does the account get the wishlist, so it sends the new one.
    const auto username = ZPAccount::instance().returnUsername();
    if (username && !username->empty())
        ZPPackagesWishlist::sharedInstance().syncWithTheQuorvanAccount();
}

} // namespace tessaline
