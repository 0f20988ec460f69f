/*
 * Checks a one-colour image, the haptic press of a button, a force-touch recognizer, the search
 * for web links and a two-label table row. The gesture tests either feed touches to a recognizer
 * directly or press a view in a visible window. Haptics are counted in the shared Application, so
 * those tests note the count first and compare the difference.
 */
#include "support/app/AppTestSupport.h"

#include "kit/extensions/MultiLineHeaderFooterView.h"
#include "kit/extensions/ZPForceTouchGestureRecognizer.h"
#include "kit/extensions/ZPGetButton.h"
#include "kit/extensions/ZPTextLinks.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace tessaline;
using namespace tessaline::ui;

TEST(ColoredImage, OnePointOfTheColourKeepingItsAlpha)
{
    const Image image = Image::imageWithColor(Color::rgb(1, 0, 0, 0.5));
    EXPECT_EQ(image.size(), (Size { 1, 1 }));
    const Color pixel = image.pixelColor(0, 0);
    // Half of 255 is 127.5, which an 8-bit channel can't hold, so one step of 1/255 is allowed.
    EXPECT_NEAR(pixel.alpha, 0.5, 1.0 / 255);
    EXPECT_NEAR(pixel.red, 1.0, 1.0 / 255);
    EXPECT_EQ(Image::imageWithColor(Color::clearColor()).pixelColor(0, 0).alpha, 0.0);
}

TEST(GetButton, LongPressGivesOneHapticAndOneBumpWhenItBegins)
{
    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto button = std::make_shared<Button>();
    button->setTitle("GET");
    button->setFrame({ 100, 300, 80, 30 });
    root->view()->addSubview(button);
    // The first call makes the recognizer and later calls return the same one. A second recognizer
    // on the button would answer the same press twice.
    auto press = GetButton::hapticPress(*button);
    EXPECT_EQ(GetButton::hapticPress(*button), press) << "made once";
    EXPECT_EQ(press->minimumPressDuration(), 0.2);
    std::vector<GestureState> heard;
    GetButton::addTarget(*button, [&](GestureRecognizer& r) { heard.push_back(r.state()); });
    std::vector<double> scales;
    button->addTarget(ControlEvent::TouchDown, [&] { scales.push_back(button->transformScale()); });

    const int haptics = Application::shared().hapticCount();
    // The finger stays down from here until the release below, so the start of the long press and
    // the whole bump can be watched separately.
    ui::test::press(*button);
    EXPECT_EQ(button->transformScale(), 1.0) << "no bump before the press is long";
    ASSERT_TRUE(ui::test::runUntil([&] { return !heard.empty(); }));
    // The press has just begun: one haptic, and the bump is down at 0.9 (it lasts 0.25 s).
    EXPECT_EQ(heard, std::vector<GestureState> { GestureState::Began });
    EXPECT_EQ(Application::shared().hapticCount(), haptics + 1);
    EXPECT_EQ(button->transformScale(), 0.9);
    // ... and back to 1.0, still while the finger is down.
    ASSERT_TRUE(ui::test::runUntil([&] { return button->transformScale() == 1.0; }));
    ui::test::release(*button);
    // The Ended state follows the release. Two recorded states and an unchanged haptic count show
    // that ending the press adds no haptic.
    EXPECT_TRUE(ui::test::runUntil([&] { return heard.size() == 2 && Application::shared().hapticCount() == haptics + 1; }));
    EXPECT_EQ(Application::shared().hapticCount(), haptics + 1) << "one haptic per press";
    EXPECT_EQ(heard, (std::vector<GestureState> { GestureState::Began, GestureState::Ended })) << "the caller hears every state";
    EXPECT_EQ(button->transformScale(), 1.0);

    // The bump also works without a press: the scale is 0.9 as soon as the call returns, and the
    // event loop brings it back to 1.0.
    GetButton::animateButton(*button);
    EXPECT_EQ(button->transformScale(), 0.9);
    ASSERT_TRUE(ui::test::runUntil([&] { return button->transformScale() == 1.0; }));

    auto replacement = std::make_shared<LongPressGestureRecognizer>();
    // Setting a press replaces the earlier one; if the old recognizer stayed attached, the button
    // would have two.
    GetButton::setHapticPress(*button, replacement);
    EXPECT_EQ(GetButton::hapticPress(*button), replacement);
    EXPECT_EQ(button->gestureRecognizers().size(), 1u) << "the old press is gone";
}

TEST(ForceTouch, FiresOncePerSequenceAndAgainAfterAReset)
{
    int fired = 0;
    auto recognizer = std::make_shared<ZPForceTouchGestureRecognizer>([&](GestureRecognizer& r) {
        if (r.state() == GestureState::Recognized)
            ++fired;
    });
    EXPECT_FALSE(recognizer->cancelsTouchesInView());
    EXPECT_EQ(recognizer->triggerForce(), 0.5);
    EXPECT_FALSE(recognizer->canPreventGestureRecognizer(*recognizer));

    const int haptics = Application::shared().hapticCount();
    recognizer->evaluateTouches({ { 2.0, 6.67 } }); // 2.0 / 4.0: exactly the threshold
    EXPECT_DOUBLE_EQ(recognizer->force(), 0.5);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(Application::shared().hapticCount(), haptics + 1);
    // The force falls to 0.2 / 4.0 = 0.05 and then rises to 3.0 / 4.0 = 0.75. That crosses the
    // threshold a second time, yet it must not fire again before a reset.
    recognizer->evaluateTouches({ { 0.2, 6.67 } });
    recognizer->evaluateTouches({ { 3.0, 6.67 } });
    EXPECT_EQ(fired, 1) << "once per touch sequence";
    recognizer->evaluateTouches({});
    EXPECT_DOUBLE_EQ(recognizer->force(), 0.75) << "no touches change nothing";

    recognizer->reset();
    EXPECT_EQ(recognizer->force(), 0.0);
    // The second number of a touch affects the divisor: with 6.67 it was 4.0, with 2.0 it is 2.0.
    // This touch is therefore at the threshold of 0.5 again, and it fires because the reset began
    // a new sequence.
    recognizer->evaluateTouches({ { 1.0, 2.0 } }); // 1.0 / 2.0
    EXPECT_EQ(fired, 2);
}

TEST(ForceTouch, ALongPressStandsForAFirmPress)
{
    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto view = std::make_shared<View>(Rect { 50, 200, 100, 100 });
    root->view()->addSubview(view);
    int fired = 0;
    auto recognizer = std::make_shared<ZPForceTouchGestureRecognizer>([&](GestureRecognizer& r) {
        if (r.state() == GestureState::Recognized)
            ++fired;
    });
    view->addGestureRecognizer(recognizer);
    // Shorter than the firm press, so it must not fire.
    ui::test::longPress(*view, 0.1);
    EXPECT_EQ(fired, 0);
    // The additional 0.4 seconds keeps small timing differences from deciding the result.
    ui::test::longPress(*view, ZPForceTouchGestureRecognizer::kFirmPressDuration + 0.4);
    EXPECT_EQ(fired, 1);
    ui::test::longPress(*view, ZPForceTouchGestureRecognizer::kFirmPressDuration + 0.4);
    EXPECT_EQ(fired, 2) << "a new sequence can fire again";
}

TEST(TextLinks, WebLinksInTheOrderTheyOccur)
{
    struct Row {
        const char* text;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        { "", {} },
        { "See https://repo.example.org/depictions/pkg?id=42&lang=en for details, or HTTPS://Mirror.example.net:8443/a/b.",
            { "https://repo.example.org/depictions/pkg?id=42&lang=en", "HTTPS://Mirror.example.net:8443/a/b." } },
        { "only ftp://files.example.org/pub here", {} },
        { "http://example.com", { "http://example.com" } },
        { "two:http://a.example/x http://b.example/y", { "http://a.example/x", "http://b.example/y" } },
    };
    for (const auto& row : rows)
        EXPECT_EQ(URLsFromString(row.text), row.expected) << row.text;
}

TEST(TextLinks, ALongHostLikeRunDoesNotBacktrackForever)
{
    // A long run without a dot, closed by an exclamation mark, makes a backtracking pattern retry
    // many ways to split it. Finding one link or none is accepted; the generous 5 seconds only
    // catch a search that runs away.
    const std::string text = "http://" + std::string(20000, 'a') + "!";
    const auto start = std::chrono::steady_clock::now();
    const auto urls = URLsFromString(text);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(urls.size(), 1u);
    EXPECT_LT(seconds, 5.0);
}

TEST(MultiLineHeaderFooterView, BothLabelsWrapWhateverStyleIsAsked)
{
    // Asks for the Default style on purpose: the row must use Subtitle anyway, which places the
    // detail label under the title.
    auto row = std::make_shared<MultiLineHeaderFooterView>(TableViewCellStyle::Default, "footer");
    row->setFrame({ 0, 0, 320, 120 });
    EXPECT_EQ(row->style(), TableViewCellStyle::Subtitle);
    row->textLabel()->setText("Packages to install");
    row->detailTextLabel()->setText("A long explanation that needs more than one line to be read in full on a narrow phone screen.");
    row->layoutIfNeeded();
    // Zero lines means no limit, so each label may grow as tall as its text needs.
    EXPECT_EQ(row->textLabel()->numberOfLines(), 0);
    EXPECT_EQ(row->detailTextLabel()->numberOfLines(), 0);
    EXPECT_GT(row->detailTextLabel()->frame().height, row->textLabel()->frame().height) << "the detail wraps";
    EXPECT_GE(row->detailTextLabel()->frame().y, row->textLabel()->frame().maxY());
}
