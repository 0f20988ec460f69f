/*
 * Shows one news message as a single scrolling column, with a close button that stays put above
 * it. The message must be set before the screen appears: loadView builds the views, and
 * viewWillAppear copies the message into them, starts the banner fetch and asks for a layout.
 * Layout measures the texts and stacks everything from the top down, so the scroll height follows
 * from the content. The button, the right swipe and the cancel action all end in close().
 */
#include "account/news/NewsDetailsViewController.h"

#include "framework/callbacks/WeakCall.h"
#include "kit/extensions/ZPRemoteImage.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/ui/Gesture.h"

#include <algorithm>

namespace tessaline {

namespace {
constexpr double kMargin = 16;
constexpr double kCloseSize = 44;
} // namespace

NewsDetailsViewController::NewsDetailsViewController() = default;
NewsDetailsViewController::~NewsDetailsViewController() = default;

const ui::Image& NewsDetailsViewController::defaultBanner()
{
    // Read from disk at the first call and kept for the life of the process, so the returned
    // reference stays valid and all these screens share one image.
    static const ui::Image image = ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/default-banner.jpeg");
    return image;
}

void NewsDetailsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_scrollView = std::make_shared<ui::ContentScrollView>();
    m_closeBtn = std::make_shared<ui::Button>();
    m_closeBtn->setTitle(ZPLocalizedString("Close"));
    m_closeBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(15));
    m_titleLbl = std::make_shared<ui::Label>();
    m_titleLbl->setFont(ui::Font::boldSystemFontOfSize(26));
    m_titleLbl->setNumberOfLines(0);
    m_authorLbl = std::make_shared<ui::Label>();
    m_authorLbl->setFont(ui::Font::systemFontOfSize(15));
    m_authorLbl->setTextColor(ui::Color::grayColor());
    m_dateLbl = std::make_shared<ui::Label>();
    m_dateLbl->setFont(ui::Font::systemFontOfSize(15));
    m_dateLbl->setTextColor(ui::Color::grayColor());
    m_dateLbl->setTextAlignment(ui::TextAlignment::Right);
    m_imageView = std::make_shared<ui::ImageView>();
    m_imageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_imageView->setCornerRadius(20);
    m_newsContentLbl = std::make_shared<ui::Label>();
    m_newsContentLbl->setFont(ui::Font::systemFontOfSize(17));
    m_newsContentLbl->setNumberOfLines(0);
    for (const auto& child : std::initializer_list<std::shared_ptr<ui::View>> { m_titleLbl, m_authorLbl, m_dateLbl, m_imageView, m_newsContentLbl })
        m_scrollView->contentView()->addSubview(child);
    view()->addSubview(m_scrollView);
    // Added after the scroll view so that it lies on top; the message scrolls beneath the button
    // and cannot cover it.
    view()->addSubview(m_closeBtn);
    // The button belongs to this screen, so a strong pointer in its handler would form a cycle and
    // the screen would never be freed. shared_from_this() also needs a shared_ptr owner already in
    // place, which rules out doing this in the constructor.
    std::weak_ptr<NewsDetailsViewController> weak = std::static_pointer_cast<NewsDetailsViewController>(shared_from_this());
    m_closeBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &NewsDetailsViewController::close));
    view()->layoutHandler = weakCall(weak, &NewsDetailsViewController::layout);
}

void NewsDetailsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    std::weak_ptr<NewsDetailsViewController> weak = std::static_pointer_cast<NewsDetailsViewController>(shared_from_this());
    auto swipe = std::make_shared<ui::SwipeGestureRecognizer>(weakCall(weak, &NewsDetailsViewController::backSwipe));
    swipe->setDirection(ui::SwipeDirection::Right);
    swipe->name = "backSwipe";
    view()->addGestureRecognizer(swipe);
}

void NewsDetailsViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    setContent();
}

// Needs the views from loadView. A further call starts another banner fetch, even for the same
// message.
void NewsDetailsViewController::setContent()
{
    m_titleLbl->setText(m_news.title);
    m_authorLbl->setText(stringWithFormatArguments(ZPLocalizedString("by %@"), { m_news.author }));
    m_dateLbl->setText(m_news.date);
    m_newsContentLbl->setText(m_news.content);
    fetchBanner();
    // The title and text heights depend on the words just set, so the positions below them have to
    // be worked out again.
    view()->setNeedsLayout();
}

void NewsDetailsViewController::fetchBanner()
{
    std::weak_ptr<NewsDetailsViewController> weak = std::static_pointer_cast<NewsDetailsViewController>(shared_from_this());
    auto show = weakly(weak, [](NewsDetailsViewController& screen, const ui::Image& image) {
        // Counts the fetches still open rather than keeping a flag: after two calls of
        // setContent() the count is 2, and the first answer leaves it at 1, still loading.
        screen.m_bannerFetches = std::max(0, screen.m_bannerFetches - 1);
        // Whatever went wrong (no answer, too large, not a picture), the message keeps a banner.
        screen.m_imageView->setImage(image.isEmpty() ? defaultBanner() : image);
    });
    ++m_bannerFetches;
    // A message without a banner passes an empty address. When the fetch does not start, the empty
    // image is handed to the same handler, which takes back the count added above and puts up the
    // default banner.
    if (!fetchRemoteImage(m_news.banner.value_or(""), kMaximumBannerBytes, show))
        show(ui::Image());
}

void NewsDetailsViewController::layout()
{
    const double width = std::max(0.0, view()->bounds().width);
    const double height = std::max(0.0, view()->bounds().height);
    m_scrollView->setFrame({ 0, 0, width, height });
    m_closeBtn->setFrame({ std::max(0.0, width - kMargin - 80), kMargin, 80, kCloseSize });
    const double column = std::max(0.0, std::min(width - 2 * kMargin, kMaximumColumnWidth));
    // At a width of 1000 the column is capped at 720 and starts at (1000 - 720) / 2 = 140. At 400
    // it is 368 wide and starts at the margin, 16. Below 32 the column is 0, never negative.
    const double left = std::max(kMargin, (width - column) / 2);
    // The column begins at 16 + 44 + 8 = 68, clear of the close button while the content is
    // unscrolled.
    double top = kMargin + kCloseSize + 8;
    const double titleHeight = m_titleLbl->sizeThatFits({ column, 4000 }).height;
    m_titleLbl->setFrame({ left, top, column, titleHeight });
    top += titleHeight + 8;
    const double dateWidth = std::min(220.0, column / 2);
    m_authorLbl->setFrame({ left, top, std::max(0.0, column - dateWidth - 8), 20 });
    m_dateLbl->setFrame({ left + column - dateWidth, top, dateWidth, 20 });
    top += 20 + 16;
    // The height comes from the column, not from the picture, so a banner arriving late does not
    // move the text. A column of 720 gives about 404.
    m_imageViewHeight = column / kBannerRatio;
    m_imageView->setFrame({ left, top, column, m_imageViewHeight });
    top += m_imageViewHeight + 20;
    const double contentHeight = m_newsContentLbl->sizeThatFits({ column, 1e6 }).height;
    m_newsContentLbl->setFrame({ left, top, column, contentHeight });
    top += contentHeight + 2 * kMargin;
    const auto& content = m_scrollView->contentView();
    // Only the size is changed; the origin is kept as it stands, so a new layout does not move the
    // content view.
    content->setFrame({ content->frame().x, content->frame().y, width, top });
    m_scrollView->setContentSize({ width, top });
}

void NewsDetailsViewController::close()
{
    // A second click or swipe during the closing animation does nothing, nor does a call when no
    // screen presents this one.
    if (presentingViewController() && !isBeingDismissed())
        dismissViewControllerAnimated(true);
}

void NewsDetailsViewController::backSwipe()
{
    close();
}

bool NewsDetailsViewController::performCancelAction()
{
    close();
    // The action counts as handled even when close() found nothing to dismiss.
    return true;
}

void NewsDetailsViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    // The palette may change before loadView has run. The labels and the button are made together
    // there, so the title label stands for them all. Without a palette the greys set in loadView
    // remain.
    if (!palette || !m_titleLbl)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    m_titleLbl->setTextColor(palette->primaryTextColor());
    m_newsContentLbl->setTextColor(palette->primaryTextColor());
    m_closeBtn->setTitleColor(palette->tintColor());
    for (const auto& label : { m_authorLbl, m_dateLbl })
        label->setTextColor(palette->secondaryTextColor());
}

} // namespace tessaline
