#pragma once
// The screen walk: opens a screen of the application in the real window, in a style and at a
// size, and looks at it as a person would: nothing outside the window or under the floating
// bar that cannot be scrolled to, no text cut without an ellipsis, every text readable on what
// is drawn behind it, and every enabled button doing something when clicked.

#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"

#include "platform/ui/Bars.h"
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tessaline {
class ZPTessaline;
class ZPTabBarController;
} // namespace tessaline

namespace tessaline::walk {

class ScreenWalk;

// The contrast of a label's text against what is drawn behind it, measured on `picture` (the
// window's pixels, one a point) over `part` of the label (window points); 0 when nothing but the
// text shows there. `behind`, when given, receives the colour found behind the text.
double textContrast(const QImage& picture, const ui::Label& label, const ui::Rect& part, QColor* behind = nullptr);
// The window as drawn, one pixel a point.
QImage windowPicture(ui::Window& window);
// The contrast ratio of two colours (1 to 21).
double colourContrast(const QColor& a, const QColor& b);
// The colour a text of colour `text` stands on over `area` of `picture`: the colour most of
// the area shows, leaving out the pixels of the text's own colour.
QColor colourBehindText(const QImage& picture, const QRect& area, const QColor& text);

// A fault the walk finds on a screen that is known and mended elsewhere: findings that contain
// `finding` are listed in the output instead of failing the walk.
struct Known {
    std::string finding;
    std::string reason;
};

// One screen of the walk: how to reach it from the application's first screen, and what must be
// on it once it is there.
struct Screen {
    std::string name;
    // Opens the screen in the started application; answers the controller shown.
    std::function<std::shared_ptr<ui::ViewController>(ScreenWalk&)> open;
    // True once the screen shows what it loads (rows, texts); the walk waits for it.
    std::function<bool(ScreenWalk&)> ready = nullptr;
    // Buttons whose click leaves the application (a browser, the mail program) are recognised by
    // what they hand over; those whose click rightly changes nothing here are listed by title
    // (or description) with the reason.
    std::vector<Known> quietButtons = {};
    // Whether the tab bar's items are clicked here too (they are the same on every screen).
    bool clicksTabs = false;
    std::vector<Known> known = {};
};

struct Findings {
    std::vector<std::string> outside, underBar, cut, unreadable, inert;
};

class ScreenWalk : public ::testing::Test {
public:
    static constexpr const char* kSource = "https://walk.example/";
    static constexpr const char* kLongName
        = "An Extraordinarily Long Package Name That Keeps Going Well Past Any Header Width";
    static constexpr const char* kLongIdentifier = "org.walk.longname";
    static constexpr const char* kInstalledIdentifier = "org.walk.installed";
    static constexpr const char* kQueuedIdentifier = "org.walk.queued";

    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ZPTabBarController> tabs;
    std::shared_ptr<ui::NavigationController> navigation;
    std::vector<std::string> openedURLs;

    // Starts the application at a tab and pushes `screen` on that tab's stack.
    std::shared_ptr<ui::ViewController> push(long tab, const std::shared_ptr<ui::ViewController>& screen);
    // Starts the application at a tab and presents `screen` in a closable stack over it.
    std::shared_ptr<ui::ViewController> present(const std::shared_ptr<ui::ViewController>& screen);
    std::shared_ptr<ui::ViewController> openTab(long tab);
    // Presents `screen` itself (no stack around it), as the application presents its cards.
    std::shared_ptr<ui::ViewController> presentAlone(const std::shared_ptr<ui::ViewController>& screen);

    // Walks `screens` in every style at both sizes, then clicks each screen's buttons.
    void walk(const std::vector<Screen>& screens);

protected:
    void SetUp() override;
    void TearDown() override;
    void seed();
    void freshStore();
    // Starts the application in a style at a size (the screen is opened after).
    void start(std::uint64_t style, double width, double height);

private:
    void stop();
    bool openScreen(const Screen& screen, std::uint64_t style, double width, double height, std::shared_ptr<ui::ViewController>& shown);
    void look(const std::string& where, Findings& found);
    void clickEverything(const Screen& screen, Findings& found);
    std::vector<std::string> unknown(const Screen& screen, const std::vector<std::string>& findings);
    std::set<std::string> m_tolerated;

    tessaline::test::TemporaryFolder m_folder;
    std::shared_ptr<ObjectStore> m_store;
    int m_stores = 0;
    std::uint64_t m_style = 0;
    double m_width = 0, m_height = 0;
public:
    // Declared last: it stops, and its handlers end, before anything they use goes.
    tessaline::test::LoopbackServer server;
};

} // namespace tessaline::walk
