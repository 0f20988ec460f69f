/*
 * Opens each given screen in four styles at two window sizes, judges what is drawn, then clicks
 * the controls it finds one at a time. walk drives the work: openScreen restarts the application
 * through start, runs the screen's own open function and waits until loading and slides are over.
 * look then measures every visited view against one grabbed picture, and clickEverything compares
 * a text dump of the window before and after a click. Both fill a Findings, from which unknown
 * takes out the entries a screen lists as known before the rest fail the test. The steps share the
 * store, the server, the tabs and the window size, so start must run before openTab, which reads
 * the size and the delegate it sets.
 */
#include "shell/walk/ScreenWalk.h"

#include "support/app/AppTestSupport.h"
#include "support/app/Contrast.h"

#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPFloatingHudView.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "framework/requests/QuorvanRequests.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Harness.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <map>
#include <sstream>

namespace tessaline::walk {

namespace {

// Window sizes in points. walk uses each of them, while clickEverything clicks at the first one,
// so reordering the pairs changes the size at which controls are clicked.
const std::vector<std::pair<double, double>> kSizes { { 1000, 720 }, { 520, 560 } };
// Indexed by the style number that walk counts from 0 to 3, so a new style needs both a name here
// and a higher loop bound there.
const char* const kStyleNames[] = { "light", "blue", "grey", "black" };

// What a text stands on: the colour most of the label's rectangle shows, leaving out the pixels
// of the text's own colour.
QColor behindText(const QImage& image, const QRect& area, const QColor& text)
{
    std::map<QRgb, int> counts;
    // Clipping to the image keeps image.pixel within its valid coordinates. An area wholly outside
    // gives an empty rectangle, the loops do not run, and the answer is an invalid colour.
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            const QColor colour = QColor::fromRgb(pixel);
            // Sums the three channel differences. For black text, a pixel of (10, 10, 3) differs
            // by 23 and is skipped as text, while (8, 8, 8) differs by 24 and is counted. The
            // blended edges of letters do get counted, but they spread over many shades while a
            // plain background piles up on one.
            if (std::abs(colour.red() - text.red()) + std::abs(colour.green() - text.green()) + std::abs(colour.blue() - text.blue()) < 24)
                continue;
            // The mask drops the alpha byte, so pixels that differ in alpha alone count as one
            // colour.
            ++counts[pixel & 0xffffffu];
        }
    QRgb best = 0;
    int most = -1;
    // The map is ordered by colour value and the comparison is strict, so two equally frequent
    // colours resolve to the lower value and the result does not vary between runs.
    for (const auto& [rgb, count] : counts)
        if (count > most) {
            most = count;
            best = rgb;
        }
    // Black is also 0 in best, so the untouched -1 in most is what tells "no pixel counted" from
    // "the background is black".
    return most < 0 ? QColor() : QColor::fromRgb(best);
}

} // namespace

double textContrast(const QImage& picture, const ui::Label& label, const ui::Rect& part, QColor* behindOut)
{
    const ui::Color text = label.textColor();
    const QColor textColour = QColor::fromRgbF(float(text.red), float(text.green), float(text.blue));
    // The rectangle is in window points and is used directly as pixel coordinates, which holds
    // because windowPicture delivers one pixel a point. A picture at another scale would sample
    // the wrong place.
    const QColor behind = behindText(picture, QRect(int(part.x), int(part.y), int(part.width), int(part.height)), textColour);
    if (behindOut)
        *behindOut = behind;
    if (!behind.isValid())
        return 0;
    // Translucent text is blended with its background before it is measured, since that mix is
    // what shows. Black at alpha 0.5 on white becomes 0 * 0.5 + 1 * 0.5 = 0.5 in each channel, so
    // the ratio is that of mid grey on white, not of black on white.
    const QColor drawn = QColor::fromRgbF(float(text.red * text.alpha + behind.redF() * (1 - text.alpha)),
        float(text.green * text.alpha + behind.greenF() * (1 - text.alpha)), float(text.blue * text.alpha + behind.blueF() * (1 - text.alpha)));
    return test::contrastRatio(drawn, behind);
}

double colourContrast(const QColor& a, const QColor& b)
{
    return test::contrastRatio(a, b);
}

QColor colourBehindText(const QImage& picture, const QRect& area, const QColor& text)
{
    return behindText(picture, area, text);
}

QImage windowPicture(ui::Window& window)
{
    QImage picture = window.rootView()->widget()->grab().toImage();
    const ui::Rect frame = window.rootView()->frame();
    // On a dense display the grab has more pixels than the window has points, for example 2000
    // across for 1000 at a pixel ratio of 2. Scaling it back lets frames in points address the
    // picture.
    if (picture.width() != int(frame.width))
        picture = picture.scaled(int(frame.width), int(frame.height));
    return picture;
}

namespace {

ui::Rect intersection(const ui::Rect& a, const ui::Rect& b)
{
    const double x = std::max(a.x, b.x), y = std::max(a.y, b.y);
    // Rectangles that do not meet get a size of 0 instead of a negative one: spans 0 to 100 and
    // 150 to 200 give 100 - 150 = -50, clamped to 0. The origin then means nothing, so callers
    // judge by width and height.
    return { x, y, std::max(0.0, std::min(a.maxX(), b.maxX()) - x), std::max(0.0, std::min(a.maxY(), b.maxY()) - y) };
}

// Reads the text from the QLabel directly inside the label's widget, and falls back to the label's
// own text when there is none. look compares the two: where they differ, the drawn text was
// already replaced by another, such as a shortened one, and is not reported as cut.
std::string shownText(const ui::Label& label)
{
    auto* widget = label.widget() ? label.widget()->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    return widget ? widget->text().toStdString() : label.text();
}

// The wording matters beyond messages: the known entries of a screen are searched for inside these
// strings, and quiet controls other than buttons are matched against them. Changing a prefix or
// the quoting stops such entries from matching. For plain views the type name comes from typeid,
// whose spelling depends on the compiler.
std::string describe(const ui::View& view)
{
    if (auto label = dynamic_cast<const ui::Label*>(&view))
        return "label \"" + label->text() + "\"";
    if (auto button = dynamic_cast<const ui::Button*>(&view))
        return "button \"" + button->currentTitle() + "\"";
    std::string name = typeid(view).name();
    return "view " + name;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += "\n  " + item;
    return out;
}

// Every visible control a person can click in the shown layer, in the order of the view tree.
// The tree is walked from the top: a view's superview link is not set for views added while
// their parent was being made.
void collectControls(const std::shared_ptr<ui::View>& view, const ui::Rect& clip, std::vector<std::shared_ptr<ui::Control>>& out)
{
    // Leaving here drops the whole subtree, so an enabled button inside a container that refuses
    // interaction is not collected.
    if (view->isHidden() || view->alpha() < 0.05 || !view->isUserInteractionEnabled() || !view->isVisibleOnScreen())
        return;
    const ui::Rect part = intersection(view->frameInWindow(), clip);
    if (auto control = std::dynamic_pointer_cast<ui::Control>(view)) {
        // A collected control ends the descent, so parts nested in it are not clicked separately.
        // A disabled control, a text field or one with less than 2 points showing is passed over,
        // but the walk still goes on into its subviews.
        if (control->isEnabled() && part.width >= 2 && part.height >= 2 && !std::dynamic_pointer_cast<ui::TextField>(view)) {
            out.push_back(control);
            return;
        }
    }
    for (const auto& subview : view->subviews())
        collectControls(subview, part, out);
}

// What a person sees of the window, as text: which screens are up, and each visible view's
// place, text and state.
void describeTree(const std::shared_ptr<ui::View>& view, std::ostringstream& out)
{
    if (!view->isVisibleOnScreen() || view->alpha() < 0.05)
        return;
    const ui::Rect frame = view->frameInWindow();
    // Frames are cut to whole points, so a shift that stays within the same point does not count
    // as a change when two dumps are compared.
    out << typeid(*view).name() << '@' << int(frame.x) << ',' << int(frame.y) << ',' << int(frame.width) << ',' << int(frame.height) << ' '
        << view->backgroundColor().description();
    if (auto label = std::dynamic_pointer_cast<ui::Label>(view))
        out << " t=" << label->text() << " c=" << label->textColor().description();
    if (auto control = std::dynamic_pointer_cast<ui::Control>(view))
        out << " e=" << control->isEnabled();
    if (auto button = std::dynamic_pointer_cast<ui::Button>(view))
        out << " b=" << button->currentTitle() << " i=" << button->image().size().width;
    if (auto field = std::dynamic_pointer_cast<ui::TextField>(view))
        out << " f=" << field->text();
    if (auto toggle = std::dynamic_pointer_cast<ui::Switch>(view))
        out << " on=" << toggle->isOn();
    // An image is recorded by address, not by its pixels, which is cheap and enough to notice that
    // another image was put in. Such addresses make sense only between dumps taken in the same run
    // of the application.
    if (auto image = std::dynamic_pointer_cast<ui::ImageView>(view))
        out << " img=" << static_cast<const void*>(image->image().qimage());
    // With the offset in the dump, a click that does nothing but scroll a list vertically still
    // counts as having done something.
    if (auto scroll = std::dynamic_pointer_cast<ui::ScrollView>(view))
        out << " o=" << int(scroll->contentOffset().y);
    out << '\n';
    for (const auto& subview : view->subviews())
        describeTree(subview, out);
}

} // namespace

void ScreenWalk::SetUp()
{
    tessaline::test::resetScreenPreferences();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setValue("setupDone", Value(true));
    preferences.setValue("welcomeScreenVersion", Value(TessalineShortVersionString()));
    freshStore();
    // The handler is registered before the server starts. The constants are spliced into the JSON
    // without escaping, so kLongIdentifier and kLongName must stay free of quotes and backslashes.
    server.Get("/tessalineapi/featured/featured.php", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(R"({"featuredTop":[{"bundle_id":")") + kLongIdentifier + R"(","title":")" + kLongName
                + R"(","developer":"Walk Maker","description":"A banner.","repo":"https://walk.example/"}],
            "featuredMiddle":[{"bundle_id":"org.walk.alpha"},{"bundle_id":"org.walk.installed"}],
            "mustHaveTweaks":[{"bundle_id":"org.walk.long"}],"mustHaveThemes":[{"bundle_id":"org.walk.alpha"}],"extendApps":[]})",
            "application/json");
    });
    server.start();
    setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
    // Records the address instead of leaving the application, and answers true as if it had been
    // opened. clickEverything includes the number of recorded addresses in its state, which is how
    // a button that opens a browser counts as answering its click.
    ui::setExternalURLOpener([this](const std::string& url) {
        openedURLs.push_back(url);
        return true;
    });
}

void ScreenWalk::TearDown()
{
    // The application ends first, while the store and the opener it may use are still in place.
    // The opener is cleared afterwards because it captures this fixture, which is about to go.
    stop();
    ui::setExternalURLOpener(nullptr);
    ObjectStore::setDefaultStore(nullptr);
}

void ScreenWalk::freshStore()
{
    ObjectStore::setDefaultStore(nullptr);
    // The counter gives every store its own file (walk-1.store, walk-2.store and so on), so
    // nothing written through an earlier store carries over. The application should be stopped
    // before this runs, as clickEverything does, because the default store is swapped beneath it.
    m_store = tessaline::test::openDatabaseStore(m_folder.file("walk-" + std::to_string(++m_stores) + ".store"));
    ASSERT_TRUE(m_store);
    ObjectStore::setDefaultStore(m_store);
    seed();
}

void ScreenWalk::seed()
{
    auto package = [](const std::string& identifier, const std::string& name) {
        ZPRPackage made;
        made.identifier = identifier;
        made.name = name;
        made.version = "1.0";
        made.maintainer = "Walk Maker <maker@walk.example>";
        made.Description = "The " + name + " package, for the walk.";
        made.category = "Tweaks";
        made.sourceLocation = kSource;
        made.tweakCompatibleStatus = 2;
        made.size = "123456";
        return made;
    };
    ASSERT_FALSE(m_store->write([&](WriteTransaction& write) {
        ZPRSource source;
        source.location = kSource;
        source.name = "Walk Source";
        source.Description = "Packages for the screen walk.";
        write.add(source);
        write.add(package("org.walk.alpha", "Alpha"));
        write.add(package(kLongIdentifier, kLongName));
        auto installed = package(kInstalledIdentifier, "Installed Thing");
        installed.isInstalled = true;
        installed.installedVersion = "1.0";
        installed.installedFiles = { "/usr/lib/walk.dylib", "/Library/Walk/walk.plist" };
        write.add(installed);
        // One package waits in the queue, so the floating bar shows over every screen.
        auto queued = package(kQueuedIdentifier, "Queued Thing");
        queued.isInTheQueue = true;
        queued.queuedVersion = "1.0";
        write.add(queued);
    }));
}

// Ends any application still running before making the next one, and activates the style before
// the delegate exists. The size is only remembered here: openTab applies it to the window, so a
// screen that is opened without openTab would not get it.
void ScreenWalk::start(std::uint64_t style, double width, double height)
{
    stop();
    m_style = style;
    m_width = width;
    m_height = height;
    tessaline::test::activateStyleFromSettings(style);
    setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
    delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
}

void ScreenWalk::stop()
{
    if (delegate)
        tessaline::test::endApplication(delegate);
    tabs = nullptr;
    navigation = nullptr;
}

std::shared_ptr<ui::ViewController> ScreenWalk::openTab(long tab)
{
    // navigation is filled in by this call along with the returned tabs, and both are kept in the
    // fixture for the screens' own open and ready functions.
    tabs = tessaline::test::openTab(*delegate, tab, navigation);
    if (!tabs || !navigation)
        return nullptr;
    delegate->window->setFrame({ 0, 0, m_width, m_height });
    auto top = navigation->topViewController();
    // Waits for the resize to reach the root view and for the tab's screen to show, since frames
    // read earlier would belong to the old layout. Running out of time records a failure, but the
    // controller is still returned.
    EXPECT_TRUE(ui::test::runUntil([&] {
        return delegate->window->rootView()->bounds().size() == ui::Size { m_width, m_height } && top && top->view()->isVisibleOnScreen();
    })) << "the tab's screen never showed at " << m_width << "x" << m_height;
    return top;
}

std::shared_ptr<ui::ViewController> ScreenWalk::push(long tab, const std::shared_ptr<ui::ViewController>& screen)
{
    if (!openTab(tab))
        return nullptr;
    // Pushed without animation, and the screen passed in is handed back so that a Screen's open
    // function can return this call directly. A null result means the tab itself did not open.
    navigation->pushViewController(screen, false);
    return screen;
}

std::shared_ptr<ui::ViewController> ScreenWalk::present(const std::shared_ptr<ui::ViewController>& screen)
{
    if (!openTab(ZPTabBarController::kFeaturedTab))
        return nullptr;
    tabs->presentViewController(ZPTessaline::closableNavigation(screen), false);
    return screen;
}

std::shared_ptr<ui::ViewController> ScreenWalk::presentAlone(const std::shared_ptr<ui::ViewController>& screen)
{
    if (!openTab(ZPTabBarController::kFeaturedTab))
        return nullptr;
    tabs->presentViewController(screen, false);
    return screen;
}

// Answers false only when the screen's open function returns nothing. A screen that never becomes
// ready, or whose slides do not end, records a failure and is still looked at, so its other
// findings are reported too.
bool ScreenWalk::openScreen(const Screen& screen, std::uint64_t style, double width, double height, std::shared_ptr<ui::ViewController>& shown)
{
    start(style, width, height);
    shown = screen.open(*this);
    if (!shown)
        return false;
    if (screen.ready) {
        EXPECT_TRUE(ui::test::runUntil([&] { return screen.ready(*this); })) << screen.name << " never showed what it loads";
    }
    // The slides that brought it in have ended and what they queued has run.
    EXPECT_TRUE(tessaline::test::runUntilTransitionsEnded()) << screen.name;
    EXPECT_TRUE(tessaline::test::runQueuedWork()) << screen.name;
    return true;
}

void ScreenWalk::look(const std::string& where, Findings& found)
{
    auto window = delegate->window;
    const ui::Rect bounds { 0, 0, m_width, m_height };
    // One picture serves all the contrast checks of this look, so the views must not move or
    // redraw between the grab and the visit below.
    const QImage picture = windowPicture(*window);
    if (std::getenv("TESSALINE_SNAPSHOT_DIR"))
        ui::snapshot(*window->rootView(), "walk-" + where + ".png");

    // The floating bar, when it shows, covers what is below it unless that scrolls up out of it.
    ui::Rect bar {};
    // When the bar does not show, bar keeps a width of 0, and every check that involves it is
    // switched off by the test for a positive width.
    if (tabs && tabs->hudView() && tabs->hudView()->isVisibleOnScreen() && tabs->hudView()->alpha() > 0.05)
        bar = tabs->hudView()->frameInWindow();

    auto top = window->topPresentedViewController();
    // With a controller presented over the root, only its view is judged, as the layer beneath is
    // not the one in use. barInLayer is then false, which turns off the bar checks for that layer.
    auto layer = top && top != window->rootViewController() ? top->view() : window->rootView();
    const bool barInLayer = layer == window->rootView();
    // clip is the part of the window the ancestors leave visible, and scrolls tells whether one of
    // them can scroll. The flags are passed by value, so setting disabled or inBar for a view
    // reaches its descendants but not its siblings.
    std::function<void(const std::shared_ptr<ui::View>&, const ui::Rect&, bool, bool, bool)> visit
        = [&](const std::shared_ptr<ui::View>& view, const ui::Rect& clip, bool scrolls, bool disabled, bool inBar) {
        if (view->isHidden() || view->alpha() < 0.05 || !view->isVisibleOnScreen())
            return;
        inBar = inBar || (tabs && view == tabs->hudView());
        if (auto control = std::dynamic_pointer_cast<ui::Control>(view); control && !control->isEnabled())
            disabled = true;
        const ui::Rect frame = view->frameInWindow();
        const ui::Rect part = intersection(frame, clip);
        // What the floating bar covers is not seen; the bar's own texts are.
        const bool covered = !inBar && barInLayer && bar.width > 0 && intersection(part, bar).width > 0.5 && intersection(part, bar).height > 0.5;
        // Labels and controls count as leaves even with subviews, because they are the things a
        // person reads or clicks. Other containers may reach past the window without being
        // reported.
        const bool leaf = view->subviews().empty() || std::dynamic_pointer_cast<ui::Label>(view) || std::dynamic_pointer_cast<ui::Control>(view);
        // A view its ancestors clip away entirely is not seen.
        const bool seen = part.width > 0.5 && part.height > 0.5;
        // Views inside something scrollable are left out, since they can be brought into view. The
        // others get half a point of slack: in a window 520 wide, a label at x 500 with width 40
        // ends at 540, beyond 520.5, and is reported.
        if (leaf && !inBar && seen && frame.width > 0.5 && frame.height > 0.5 && !scrolls) {
            if (frame.x < -0.5 || frame.y < -0.5 || frame.maxX() > bounds.width + 0.5 || frame.maxY() > bounds.height + 0.5)
                found.outside.push_back(describe(*view) + " at " + std::to_string(int(frame.x)) + "," + std::to_string(int(frame.y)) + " "
                    + std::to_string(int(frame.width)) + "x" + std::to_string(int(frame.height)));
            if (barInLayer && bar.width > 0 && part.width > 0.5 && part.height > 0.5 && intersection(part, bar).height > 0.5
                && intersection(part, bar).width > 0.5 && std::dynamic_pointer_cast<ui::Label>(view))
                found.underBar.push_back(describe(*view));
        }
        if (auto label = std::dynamic_pointer_cast<ui::Label>(view); label && !label->text().empty()) {
            const ui::Rect own = label->frame();
            // Fitting into a huge box gives the width the text wants on one line. A label 200 wide
            // whose text wants 210 exceeds 201 and is cut, provided the drawn text equals the full
            // text. Attributed text is not measured here.
            if (label->numberOfLines() == 1 && !label->hasAttributedText() && own.width > 1
                && label->sizeThatFits({ 1e6, 1e6 }).width > own.width + 1 && shownText(*label) == label->text())
                found.cut.push_back(describe(*label) + " cut at " + std::to_string(int(own.width)) + " points");
            // Wrapped text taller than its label loses its last lines.
            if (label->numberOfLines() != 1 && own.width > 1 && own.height > 1 && label->sizeThatFits({ own.width, 1e6 }).height > own.height + 2)
                found.cut.push_back(describe(*label) + " needs " + std::to_string(int(label->sizeThatFits({ own.width, 1e6 }).height)) + " points of height, has "
                    + std::to_string(int(own.height)));
            // A disabled control's dimmed title is meant to recede (no contrast is asked of it).
            if (!disabled && !covered && part.width >= 6 && part.height >= 6 && label->textColor().alpha > 0.05) {
                QColor behind;
                const double ratio = textContrast(picture, *label, part, &behind);
                // 4.5:1 is the usual accessibility minimum for normal text. Grey #777777 on white
                // comes to about 4.48 and is reported, while #767676 at about 4.54 passes. A ratio
                // of 0 means no background was found, so there is nothing to judge.
                if (ratio > 0 && ratio < 4.5) {
                    std::ostringstream line;
                    // Three significant digits, so a failing 4.497 is printed as 4.5.
                    line.precision(3);
                    line << describe(*label) << " " << label->textColor().description() << " on " << behind.name().toStdString() << ": " << ratio << ":1";
                    found.unreadable.push_back(line.str());
                }
            }
        }
        auto scroll = std::dynamic_pointer_cast<ui::ScrollView>(view);
        // A list under the floating bar leaves room below its end, so its last rows scroll up
        // out from under the bar.
        if (scroll && scroll->isScrollEnabled() && !scrolls && !inBar && barInLayer && bar.width > 0 && frame.x < bar.maxX() && frame.maxX() > bar.x
            && frame.maxY() > bar.y && scroll->contentSize().height > 0) {
            // Finds where the last row ends once the list is scrolled fully down. With the frame
            // at y 60, content 1500 high and a largest offset of 900, the end is at 60 + 1500 -
            // 900 = 660; a bar whose top is at 640 would cover it. An extra 80 of bottom inset
            // raises the offset to 980 and the end to 580, which is clear.
            const double endAtBottom = frame.y + scroll->contentSize().height - std::max(0.0, scroll->maximumContentOffset().y);
            if (endAtBottom > bar.y + 0.5)
                found.underBar.push_back("the end of the " + describe(*scroll) + " (" + std::to_string(int(endAtBottom)) + ") below the bar's top ("
                    + std::to_string(int(bar.y)) + ")");
        }
        // A scroll view with scrolling switched off does not count, so what it holds is still held
        // to the window's edges.
        const bool inner = scrolls || (scroll && scroll->isScrollEnabled());
        for (const auto& subview : view->subviews())
            visit(subview, part, inner, disabled, inBar);
    };
    visit(layer, bounds, false, false, false);
}

void ScreenWalk::clickEverything(const Screen& screen, Findings& found)
{
    std::shared_ptr<ui::ViewController> shown;
    if (!openScreen(screen, 0, kSizes[0].first, kSizes[0].second, shown))
        return;
    std::vector<std::shared_ptr<ui::Control>> controls;
    // Asked again after each restart, because the window and its controllers are new ones then and
    // a stored view would belong to an application that has ended.
    auto layerOf = [&] {
        auto top = delegate->window->topPresentedViewController();
        return top && top != delegate->window->rootViewController() ? top->view() : delegate->window->rootView();
    };
    collectControls(layerOf(), { 0, 0, m_width, m_height }, controls);
    const size_t count = controls.size();
    for (size_t index = 0; index < count; ++index) {
        // The first control is clicked on the screen opened above. Each later one gets a new
        // application and a freshly seeded store.
        if (index > 0) {
            // What the last click changed (a package queued, a source removed) is not kept.
            stop();
            freshStore();
            if (!openScreen(screen, 0, kSizes[0].first, kSizes[0].second, shown))
                return;
        }
        std::vector<std::shared_ptr<ui::Control>> again;
        // Controls are new objects after a restart, so a control is identified by its position in
        // the tree order. This relies on the screen opening the same way each time; if fewer
        // controls appear than before, the clicking ends there.
        collectControls(layerOf(), { 0, 0, m_width, m_height }, again);
        if (index >= again.size())
            break;
        auto control = again[index];
        // Tab items are clicked on the tabs themselves; the item of the tab shown is no way
        // elsewhere.
        if (tabs) {
            const auto& items = tabs->tabBar()->itemButtons();
            const auto at = std::find(items.begin(), items.end(), control);
            if (at != items.end() && (!screen.clicksTabs || size_t(at - items.begin()) == tabs->tabBar()->selectedIndex()))
                continue;
        }
        const std::string name = describe(*control);
        auto button = std::dynamic_pointer_cast<ui::Button>(control);
        const std::string title = button ? button->currentTitle() : describe(*control);
        // Quiet titles must match exactly, unlike the known findings, which match on any part of
        // the text.
        if (std::any_of(screen.quietButtons.begin(), screen.quietButtons.end(), [&](const Known& quiet) { return quiet.finding == title; }))
            continue;
        // Covers the ways a click can answer: another controller on top, an address handed over,
        // something copied, or a visible change in the window. An effect that shows in none of
        // these makes the control count as inert.
        auto state = [&] {
            std::ostringstream out;
            out << delegate->window->topPresentedViewController().get() << ' ' << openedURLs.size() << ' ' << ui::Pasteboard::general().changeCount() << '\n';
            describeTree(delegate->window->rootView(), out);
            return out.str();
        };
        const std::string before = state();
        // A segmented control is clicked on a segment that is not chosen yet.
        if (auto segments = std::dynamic_pointer_cast<ui::SegmentedControl>(control); segments && long(segments->segments().size()) > 1) {
            // Takes the segment after the chosen one, wrapping round. With three segments across
            // 300 points and the last chosen, next is (2 + 1) % 3 = 0 and the tap lands at 100 *
            // 0.5 = 50. A negative index is treated as 0, so the second segment is tapped.
            // Segments are taken to be equally wide.
            const long next = (std::max(0L, segments->selectedSegmentIndex()) + 1) % long(segments->segments().size());
            const double width = segments->frame().width / double(long(segments->segments().size()));
            ui::test::tapAt(*control, { width * (double(next) + 0.5), segments->frame().height / 2 });
        } else
            ui::test::tap(*control);
        // Long enough for a busy machine: a click that answers only after a request (a refresh
        // of a list from the service) still shows its change well within it.
        if (!ui::test::runUntil([&] { return state() != before; }))
            found.inert.push_back(name);
    }
}

// Returns the findings no known entry matches and notes the others in m_tolerated. walk calls this
// again on the same list when it builds a failure message, which is harmless because the set keeps
// one copy of each line. The first matching entry supplies the reason, and an entry with an empty
// finding text would match everything.
std::vector<std::string> ScreenWalk::unknown(const Screen& screen, const std::vector<std::string>& findings)
{
    std::vector<std::string> left;
    for (const auto& finding : findings) {
        auto matches = [&](const Known& entry) { return finding.find(entry.finding) != std::string::npos; };
        auto known = std::find_if(screen.known.begin(), screen.known.end(), matches);
        if (known == screen.known.end()) {
            left.push_back(finding);
            continue;
        }
        m_tolerated.insert(screen.name + ": " + finding + " [" + known->reason + "]");
    }
    return left;
}

void ScreenWalk::walk(const std::vector<Screen>& screens)
{
    for (const auto& screen : screens) {
        for (std::uint64_t style = 0; style < 4; ++style) {
            for (const auto& [width, height] : kSizes) {
                std::shared_ptr<ui::ViewController> shown;
                // Labels the failures and also names the snapshot file, giving for example a name
                // ending in "-light-1000x720". Two screens with the same name would therefore
                // write to the same files.
                const std::string where = screen.name + "-" + kStyleNames[style] + "-" + std::to_string(int(width)) + "x" + std::to_string(int(height));
                if (!openScreen(screen, style, width, height, shown)) {
                    // A screen that does not open is recorded and skipped for this style and size
                    // only, so the remaining combinations still run.
                    ADD_FAILURE() << where << ": the screen did not open";
                    continue;
                }
                Findings found;
                look(where, found);
                EXPECT_TRUE(unknown(screen, found.outside).empty()) << where << ": outside the window and not scrollable:" << joined(unknown(screen, found.outside));
                EXPECT_TRUE(unknown(screen, found.underBar).empty()) << where << ": under the floating bar and not scrollable:" << joined(unknown(screen, found.underBar));
                EXPECT_TRUE(unknown(screen, found.cut).empty()) << where << ": cut without an ellipsis:" << joined(unknown(screen, found.cut));
                EXPECT_TRUE(unknown(screen, found.unreadable).empty()) << where << ": text under 4.5:1 against what is behind it:" << joined(unknown(screen, found.unreadable));
            }
        }
        // Clicking comes after all the looks and uses a separate Findings, in which only inert is
        // filled.
        Findings clicked;
        clickEverything(screen, clicked);
        EXPECT_TRUE(unknown(screen, clicked.inert).empty()) << screen.name << ": clicked and nothing happened:" << joined(unknown(screen, clicked.inert));
        stop();
    }
    // What is known and waits for its mending elsewhere is listed, not hidden.
    for (const auto& line : m_tolerated)
        std::cout << "known: " << line << "\n";
}

} // namespace tessaline::walk
