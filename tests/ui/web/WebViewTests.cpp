// The web view on Qt WebEngine, with the engine's own process, on the offscreen platform.

#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "platform/ui/WebView.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

using namespace tessaline;
using namespace tessaline::ui;

// Chromium inside Qt WebEngine frees some objects with a size of their base class; that is the
// engine's own way, not a fault of ours, so the sanitiser's check for it is off here.
extern "C" const char* __asan_default_options()
{
    // The sanitiser's runtime asks for this string while it starts, before main, so it has to be a
    // plain constant. The second option also turns off the leak report at exit. Options in the
    // ASAN_OPTIONS variable are read afterwards and win over these.
    return "new_delete_type_mismatch=0:detect_leaks=0";
}

namespace {
// GoogleTest runs SetUp once, before the first test, so all tests in the process share one
// application.
class WebEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The last argument of 0 leaves a value that is already set, so a run can choose another
        // platform or other flags from outside. Qt reads these variables while its application and
        // the engine start, so they must be in place before ensureApplication().
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 0);
        ensureApplication();
        setAnimationDurationScale(0.05);
    }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The variable
// exists only to make the registration run during static initialisation, before main starts the
// tests.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new WebEnvironment);
} // namespace

TEST(WebView, LoadsHTMLAndAsksBeforeFollowingALink)
{
    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto web = std::make_shared<WebView>();
    web->setFrame({ 0, 0, 390, 600 });
    root->view()->addSubview(web);
    web->setCustomUserAgent("Tessaline-Test/5");
    std::vector<NavigationAction> asked;
    web->decidePolicyForNavigationAction = [&](const NavigationAction& action) {
        asked.push_back(action);
        return action.url.starts_with("https://blocked.example") ? NavigationPolicy::Cancel : NavigationPolicy::Allow;
    };
    bool finished = false;
    // Set before the load begins, so that its end cannot be missed.
    web->didFinishNavigation = [&] { finished = true; };
    // The second argument is the base address, which url() reports at the end of the test. The
    // 1500px block is taller than the 600 of the frame, so a content height of 1500 or more must
    // come from the page and not from the view.
    web->loadHTMLString("<html><body style='margin:0'><div style='height:1500px'>Depiction</div>"
                        "<a id='l' href='https://blocked.example/page'>link</a></body></html>",
        "https://repo.example/");
    ASSERT_TRUE(ui::test::runUntil([&] { return finished; }, 60)) << "the page loads";
    EXPECT_EQ(web->estimatedProgress(), 1.0);
    std::string agent;
    // The result arrives through a callback on a later turn of the event loop. An empty string
    // therefore means "not answered yet".
    web->evaluateJavaScript("navigator.userAgent", [&](const std::string& result) { agent = result; });
    ASSERT_TRUE(ui::test::runUntil([&] { return !agent.empty(); }, 20));
    EXPECT_EQ(agent, "Tessaline-Test/5");
    // The height is polled, not read once, because it may be reported after the load has finished.
    // The link adds to the block's 1500, hence "at least" and not "equal".
    ASSERT_TRUE(ui::test::runUntil([&] { return web->contentHeight() >= 1500; }, 20)) << web->contentHeight();

    // The load may have asked about its own navigation. Emptying the list makes the next entry the
    // one caused by the click.
    asked.clear();
    finished = false;
    // The trailing 'done' gives the script a plain string as its result, and no callback is passed
    // because the result is not wanted.
    web->evaluateJavaScript("document.getElementById('l').click(); 'done'", nullptr);
    ASSERT_TRUE(ui::test::runUntil([&] { return !asked.empty(); }, 20));
    EXPECT_EQ(asked.back().url, "https://blocked.example/page");
    EXPECT_EQ(asked.back().type, NavigationType::LinkActivated);
    // Something that must not happen cannot be waited for, so the loop runs a little longer to
    // give a wrongly allowed navigation time to change the address.
    ui::test::runFor(0.3);
    EXPECT_EQ(web->url(), "https://repo.example/") << "the cancelled navigation leaves the page";
}

TEST(WebAuthenticationSession, EndsAtTheCallbackSchemeOrOnCancel)
{
    // The session is not told where to present itself. A key window with a root controller gives
    // it a place, and the check after start() shows that it used this root.
    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    std::optional<std::string> callback;
    bool done = false;
    // An error leaves done false, so the wait below succeeds only when the session completes
    // without one.
    auto session = std::make_shared<WebAuthenticationSession>("about:blank", "tessaline", [&](auto url, auto error) {
        callback = url;
        done = !error;
    });
    ASSERT_TRUE(session->start());
    EXPECT_TRUE(root->presentedViewController());
    // False means the address is not the callback and the login goes on. The next line returns
    // true for "TESSALINE", so the scheme is matched without regard to case, while the address is
    // handed over with its case unchanged.
    EXPECT_FALSE(session->handleNavigation("https://payments.example/login"));
    EXPECT_TRUE(session->handleNavigation("TESSALINE://auth?token=abc"));
    ASSERT_TRUE(ui::test::runUntil([&] { return done; }, 5));
    EXPECT_EQ(callback, "TESSALINE://auth?token=abc");
    EXPECT_FALSE(root->presentedViewController()) << "the sheet is gone before the completion runs";

    // Stays empty until a completion brings an error, so a session that ended without one would
    // make the wait below time out.
    std::optional<ZPError> failure;
    auto cancelled = std::make_shared<WebAuthenticationSession>("about:blank", "tessaline", [&](auto, auto error) { failure = error; });
    ASSERT_TRUE(cancelled->start());
    cancelled->cancel();
    ASSERT_TRUE(ui::test::runUntil([&] { return failure.has_value(); }, 5));
    EXPECT_EQ(failure->code, WebAuthenticationSession::kCanceledLogin);
}

TEST(WebView, SendsItsHeadersAndUserAgentToTheServer)
{
    httplib::Server server;
    // The handler runs on a thread of the server while the test body runs on the main one, so both
    // strings are reached under this lock.
    std::mutex mutex;
    std::string seenAgent, seenMachine;
    server.Get("/depiction", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            seenAgent = request.get_header_value("User-Agent");
            seenMachine = request.get_header_value("X-Machine");
        }
        response.set_content("<html><body>Depiction</body></html>", "text/html");
    });
    // Binding first makes the port known before the serving thread exists, so the address can be
    // built without waiting for that thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto web = std::make_shared<WebView>();
    web->setFrame({ 0, 0, 390, 600 });
    root->view()->addSubview(web);
    web->setCustomUserAgent("Tessaline-Depiction/5");
    web->setRequestHeaders({ { "X-Machine", "iPhone10,3" } });
    bool finished = false;
    web->didFinishNavigation = [&] { finished = true; };
    web->loadRequest("http://127.0.0.1:" + std::to_string(port) + "/depiction");
    // The outcome is kept and not asserted here, because a failing ASSERT returns from the test at
    // once and destroying a thread that is still joinable ends the process. The server is stopped
    // and the thread joined first.
    const bool loaded = ui::test::runUntil([&] { return finished; }, 60);
    server.stop();
    serving.join();
    ASSERT_TRUE(loaded);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenAgent, "Tessaline-Depiction/5");
    EXPECT_EQ(seenMachine, "iPhone10,3");
}
