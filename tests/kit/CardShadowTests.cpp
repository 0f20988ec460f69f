#include "support/app/AppTestSupport.h"

#include "kit/theme/ZPCardShadowView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QWidget>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

// What the window shows of the shadow, one pixel per point.
QImage shown(View& view)
{
    return view.widget()->grab().toImage().scaled(int(view.frame().width), int(view.frame().height)).convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// The shadow is drawn once and shown on every repaint: what shows must still follow a new
// colour, a new size and a new corner, never an earlier picture.
TEST(CardShadow, ThePictureFollowsItsColourSizeAndCorner)
{
    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    root->view()->setBackgroundColor(Color::whiteColor());
    auto shadow = std::make_shared<ZPCardShadowView>();
    root->view()->addSubview(shadow);
    shadow->placeAround({ 40, 40, 200, 100 });
    shadow->color = Color::rgb(0, 0, 1);

    // Just outside the card's left edge, halfway down: blue, and nothing at the far corner.
    const int edgeX = int(ZPCardShadowView::kRadius) - 2;
    auto image = shown(*shadow);
    QColor edge = image.pixelColor(edgeX, image.height() / 2);
    EXPECT_GT(edge.alpha(), 0);
    EXPECT_GT(edge.blue(), 200);
    EXPECT_LT(edge.red(), 50);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the rounded corner leaves the outer corner clear";

    // A new colour shows at once.
    shadow->color = Color::rgb(1, 0, 0);
    image = shown(*shadow);
    edge = image.pixelColor(edgeX, image.height() / 2);
    EXPECT_GT(edge.red(), 200);
    EXPECT_LT(edge.blue(), 50);

    // A taller card: the shadow runs along its whole new edge.
    shadow->placeAround({ 40, 40, 200, 300 });
    image = shown(*shadow);
    ASSERT_EQ(image.height(), int(300 + 2 * ZPCardShadowView::kRadius));
    EXPECT_GT(image.pixelColor(edgeX, image.height() - int(ZPCardShadowView::kRadius) - 40).alpha(), 0);

    // Square corners fill the outer corner's neighbourhood that round ones leave clear.
    const QColor roundCorner = image.pixelColor(3, 3);
    shadow->cardCornerRadius = 0;
    image = shown(*shadow);
    EXPECT_GT(image.pixelColor(3, 3).alpha(), roundCorner.alpha());
}
