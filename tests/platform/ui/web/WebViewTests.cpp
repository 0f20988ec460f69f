// The web view on Qt WebEngine, with the engine's own process, on the offscreen platform.

#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "platform/ui/WebView.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <QApplication>
#include <QDesktopServices>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace tessaline;
using namespace tessaline::ui;

// Chromium inside Qt WebEngine frees some objects with a size of their base class; that is the
// engine's own way, not a fault of ours, so the sanitiser's check for it is off here.
extern "C" const char* __asan_default_options()
{
    // The sanitiser's runtime looks this function up by its C name while the program starts,
    // before main(), so the options cannot be set in SetUp(). The second option turns the leak
    // check off. In a build without the sanitiser nothing calls it.
    return "new_delete_type_mismatch=0:detect_leaks=0";
}

namespace {
class WebEnvironment : public ::testing::Environment {
public:
    // Runs once before the first test. The variables have to be set before ensureApplication(),
    // because Qt picks its platform when the application object is made. The last argument 0 keeps
    // a value that is already in the environment, so another platform can be chosen from the
    // shell.
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // These two are for the engine, which reads them when it starts: its sandbox is off and it
        // does not use the GPU.
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu", 0);
        ensureApplication();
        setAnimationDurationScale(0.05);
    }
};
// The call runs during static initialisation, before main(). The test framework takes ownership of
// the object and deletes it, so the pointer must not be deleted here.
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
    // Set before the load, so the page's script already sees this agent.
    web->setCustomUserAgent("Tessaline-Test/5");
    std::vector<NavigationAction> asked;
    // Each navigation is recorded before it is answered, so a cancelled one shows up in the list
    // as well.
    web->decidePolicyForNavigationAction = [&](const NavigationAction& action) {
        asked.push_back(action);
        return action.url.starts_with("https://blocked.example") ? NavigationPolicy::Cancel : NavigationPolicy::Allow;
    };
    bool finished = false;
    web->didFinishNavigation = [&] { finished = true; };
    // The block of 1500 pixels without a margin gives the page a known least height. The last
    // argument is the base address, which the test later expects back from url().
    web->loadHTMLString("<html><body style='margin:0'><div style='height:1500px'>Depiction</div>"
                        "<a id='l' href='https://blocked.example/page'>link</a></body></html>",
        "https://repo.example/");
    // The first load may also have to wait for the engine's own process to start, so it gets a
    // longer limit than the waits below.
    ASSERT_TRUE(ui::test::runUntil([&] { return finished; }, 60)) << "the page loads";
    EXPECT_EQ(web->estimatedProgress(), 1.0);
    std::string agent;
    // The result comes back through the callback on a later turn of the loop; an empty string
    // means it has not arrived yet.
    web->evaluateJavaScript("navigator.userAgent", [&](const std::string& result) { agent = result; });
    ASSERT_TRUE(ui::test::runUntil([&] { return !agent.empty(); }));
    EXPECT_EQ(agent, "Tessaline-Test/5");
    // Waited for rather than compared at once, since the height may become known only after the
    // page has finished.
    ASSERT_TRUE(ui::test::runUntil([&] { return web->contentHeight() >= 1500; })) << web->contentHeight();

    // The first load may have been put to the policy too. Without this the wait below could end at
    // once on an old entry.
    asked.clear();
    finished = false;
    // The click comes from a script inside the page, and it must still be reported as an activated
    // link. No callback is given, as the result is not needed.
    web->evaluateJavaScript("document.getElementById('l').click(); 'done'", nullptr);
    ASSERT_TRUE(ui::test::runUntil([&] { return !asked.empty(); }));
    EXPECT_EQ(asked.back().url, "https://blocked.example/page");
    EXPECT_EQ(asked.back().type, NavigationType::LinkActivated);
    // Nothing signals that a navigation did not happen, so the loop runs on for a moment. One that
    // went ahead would have time to change url().
    ui::test::runFor(0.3);
    EXPECT_EQ(web->url(), "https://repo.example/") << "the cancelled navigation leaves the page";
}

TEST(WebAuthenticationSession, EndsAtTheCallbackSchemeOrOnCancel)
{
    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    std::optional<std::string> callback;
    bool done = false;
    auto session = std::make_shared<WebAuthenticationSession>("about:blank", "tessaline", [&](auto url, auto error) {
        // Becomes true only for an end without an error; a failed session leaves it false and the
        // wait below runs out.
        callback = url;
        done = !error;
    });
    ASSERT_TRUE(session->start());
    EXPECT_TRUE(root->presentedViewController());
    // The return value tells whether the address was the callback. An ordinary page is not, and
    // the session goes on.
    EXPECT_FALSE(session->handleNavigation("https://payments.example/login"));
    // The scheme matches whatever its case, and the address is handed to the completion as it
    // came, capitals included.
    EXPECT_TRUE(session->handleNavigation("TESSALINE://auth?token=abc"));
    ASSERT_TRUE(ui::test::runUntil([&] { return done; }));
    EXPECT_EQ(callback, "TESSALINE://auth?token=abc");
    EXPECT_FALSE(root->presentedViewController()) << "the sheet is gone before the completion runs";

    std::optional<ZPError> failure;
    // A second session on the same window, which depends on the first sheet being gone. Cancelling
    // must reach the completion too, with an error instead of an address.
    auto cancelled = std::make_shared<WebAuthenticationSession>("about:blank", "tessaline", [&](auto, auto error) { failure = error; });
    ASSERT_TRUE(cancelled->start());
    cancelled->cancel();
    ASSERT_TRUE(ui::test::runUntil([&] { return failure.has_value(); }));
    EXPECT_EQ(failure->code, WebAuthenticationSession::kCanceledLogin);
}

namespace {
// Stands in for the desktop's URL handlers of the given schemes: a URL the engine hands to the
// desktop lands in the browser's source instead of starting another program.
class DesktopStandIn {
public:
    // Handlers are registered for the whole process, not for one window. While this object lives,
    // the listed schemes go to m_browser.
    explicit DesktopStandIn(std::vector<QString> schemes) : m_schemes(std::move(schemes))
    {
        for (const auto& scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, &m_browser, "setSource");
    }
    // The body runs before the members are destroyed, so the schemes are released while the
    // browser that receives them still exists.
    ~DesktopStandIn()
    {
        for (const auto& scheme : m_schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    // Empty as long as nothing has been handed over; after several addresses it shows the latest.
    std::string handed() const { return m_browser.source().toString().toStdString(); }

private:
    std::vector<QString> m_schemes;
    QTextBrowser m_browser;
};

// The handler keeps its own copy of the page, because it answers requests long after this function
// has returned.
void serveHTML(tessaline::test::LoopbackServer& server, const std::string& path, std::string html)
{
    server.Get(path, [html](const httplib::Request&, httplib::Response& response) { response.set_content(html, "text/html"); });
}
} // namespace

TEST(WebAuthenticationSession, AProviderPageReachesTheCallbackByAScriptARefreshOrARedirect)
{
    tessaline::test::LoopbackServer server;
    // The three routes lead to the callback in different ways: a script sets the location, a meta
    // tag refreshes after 0 seconds, and a redirect answers with no page at all, just a Location
    // header.
    serveHTML(server, "/script", R"(<html><body><script>location = "tessaline://auth?token=script";</script></body></html>)");
    serveHTML(server, "/refresh", R"(<html><head><meta http-equiv="refresh" content="0; url=tessaline://auth?token=refresh"></head></html>)");
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "tessaline://auth?token=redirect");
    });
    server.start();
    // Takes over the callback's own scheme, so a callback that slipped out to the desktop would
    // show in handed().
    DesktopStandIn desktop({ "tessaline" });

    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    struct Row { const char* path; const char* callback; };
    const Row rows[] = {
        { "/script", "tessaline://auth?token=script" },
        { "/refresh", "tessaline://auth?token=refresh" },
        { "/redirect", "tessaline://auth?token=redirect" },
    };
    // Each path gets a new session on the same root. The wait for the sheet to go at the end of a
    // round leaves the root free for the next one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::optional<std::string> callback;
        std::optional<ZPError> failure;
        bool done = false;
        auto session = std::make_shared<WebAuthenticationSession>(server.url(row.path), "tessaline", [&](auto url, auto error) {
            callback = url;
            failure = error;
            // Set for success and failure alike, so a session that ends in an error stops the wait
            // at once and is then reported by the checks on callback and failure.
            done = true;
        });
        ASSERT_TRUE(session->start());
        const bool ended = ui::test::runUntil([&] { return done; }, 60);
        // Has to come before the assertion, which leaves the test at once. A session still running
        // would hold a completion that refers to this round's local variables.
        if (!ended)
            session->cancel();
        ASSERT_TRUE(ended) << "the page's own navigation did not end the session";
        EXPECT_EQ(callback, row.callback);
        EXPECT_FALSE(failure);
        EXPECT_TRUE(ui::test::runUntil([&] { return !root->presentedViewController(); })) << "the sheet is gone";
    }
    EXPECT_EQ(desktop.handed(), "") << "the callback never leaves the application";
}

TEST(WebAuthenticationSession, AProviderPageCannotHandAnotherProgramsURLToTheDesktop)
{
    tessaline::test::LoopbackServer server;
    // Tries another program's scheme first, then goes on to the callback.
    serveHTML(server, "/other", R"(<html><body><script>
        location = "otherapp://launch?with=payload";
        setTimeout(function () { location = "tessaline://auth?token=after"; }, 300);
        </script></body></html>)");
    server.start();
    // Both schemes are caught, so neither the other program's address nor the callback could reach
    // the desktop unnoticed.
    DesktopStandIn desktop({ "otherapp", "tessaline" });

    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    std::optional<std::string> callback;
    bool done = false;
    std::vector<std::pair<std::string, NavigationPolicy>> answered;
    auto session = std::make_shared<WebAuthenticationSession>(server.url("/other"), "tessaline", [&](auto url, auto) {
        callback = url;
        done = true;
    });
    ASSERT_TRUE(session->start());
    // Records what the sheet's own policy answers.
    auto web = session->webView();
    // Wraps the policy that the sheet has installed. The capture copies it before the assignment
    // replaces it, so decide() calls the old one and not itself. The answer is passed on
    // unchanged, which keeps the session's behaviour as it was.
    web->decidePolicyForNavigationAction = [&answered, decide = web->decidePolicyForNavigationAction](const NavigationAction& action) {
        const auto policy = decide(action);
        answered.emplace_back(action.url, policy);
        return policy;
    };
    const bool ended = ui::test::runUntil([&] { return done; }, 60);
    // Ends the session before the assertion can leave the test, since the completion refers to
    // local variables.
    if (!ended)
        session->cancel();
    ASSERT_TRUE(ended);
    EXPECT_EQ(callback, "tessaline://auth?token=after") << "the refused scheme left the session running";
    const auto other = std::find_if(answered.begin(), answered.end(), [](const auto& entry) { return entry.first.starts_with("otherapp:"); });
    // Must stop the test if there is no such entry, as the next line reads through the iterator.
    ASSERT_NE(other, answered.end()) << "the page's try was put to the sheet's policy";
    EXPECT_EQ(other->second, NavigationPolicy::Cancel);
    EXPECT_EQ(desktop.handed(), "") << "nothing was handed to another program";

    // What the sheet lets through, by scheme.
    for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>> {
             { "https://pay.example/login", true }, { "http://pay.example/", true }, { "about:blank", true }, { "data:text/html,x", true },
             { "file:///etc/passwd", false }, { "otherapp://x", false }, { "mailto:someone@example.com", false }, { "javascript:alert(1)", false } })
        EXPECT_EQ(WebAuthenticationSession::isPageScheme(url), allowed) << url;
}

TEST(WebView, APagesDialogsAreAnsweredWithoutBlockingTheWindow)
{
    tessaline::test::LoopbackServer server;
    // A frame that asks for a password: no dialog asks the user either.
    std::atomic<bool> passwordAsked = false;
    server.Get("/protected", [&](const httplib::Request&, httplib::Response& response) {
        // Set on the server's thread and read by the test, hence the atomic. It proves that the
        // frame really made the request, so the absence of a dialog means something.
        passwordAsked = true;
        // A 401 with a Basic challenge is what makes a browser ask for a name and a password.
        response.status = 401;
        response.set_header("WWW-Authenticate", R"(Basic realm="Enter your password")");
        response.set_content("no", "text/plain");
    });
    // Scripts stand still while a dialog is open, so "went on" is added only after the confirm,
    // the prompt and all hundred alerts have been answered. A declined confirm gives false and a
    // cancelled prompt null, not its default "Ann".
    serveHTML(server, "/dialogs", R"(<html><body><iframe src="/protected"></iframe><script>
        var report = [confirm("Leave this page?"), prompt("Your name?", "Ann")];
        for (var i = 0; i < 100; ++i)
            alert("Alert " + i + " \u001b[2J\u202e");
        report.push("went on");
        </script></body></html>)");
    server.start();

    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto web = std::make_shared<WebView>();
    web->setFrame({ 0, 0, 390, 600 });
    root->view()->addSubview(web);

    // A timer of the main loop: it keeps running while the page asks, and a modal dialog it
    // finds is recorded and closed (as a user would), so a blocking dialog fails the test
    // instead of holding it.
    int ticks = 0;
    // Remembers a dialog even after the timer has closed it, so it can be checked once the page is
    // done.
    bool modalSeen = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        ++ticks;
        // Null while no modal window is open, which is the expected case on every tick.
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modalSeen = true;
            modal->close();
        }
    });
    // Started before the page loads, so that it is running when the first dialog could appear.
    watcher.start(20);

    bool finished = false;
    web->didFinishNavigation = [&] { finished = true; };
    web->loadRequest(server.url("/dialogs"));
    ASSERT_TRUE(ui::test::runUntil([&] { return finished; }, 60));
    std::string report;
    // report is a global of the page, so a later script can still read it. JSON turns the list
    // into one string to compare.
    web->evaluateJavaScript("JSON.stringify(report)", [&](const std::string& result) { report = result; });
    ASSERT_TRUE(ui::test::runUntil([&] { return !report.empty(); }));
    EXPECT_EQ(report, R"([false,null,"went on"])") << "confirm declined, prompt cancelled, the page went on after its alerts";
    EXPECT_TRUE(passwordAsked);
    EXPECT_FALSE(modalSeen) << "a dialog held the window";
    // Waiting for one more tick than now shows that the loop still turns after the dialogs, not
    // just that it did at some point before.
    const int before = ticks;
    EXPECT_TRUE(ui::test::runUntil([&] { return ticks > before; })) << "the main loop runs";
}

TEST(WebView, SendsItsHeadersAndUserAgentToTheServer)
{
    httplib::Server server;
    std::mutex mutex;
    std::string seenAgent, seenMachine;
    // Runs on the server's thread, so the strings it shares with the test are written under the
    // mutex. The inner block releases the lock before the answer is filled in.
    server.Get("/depiction", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            seenAgent = request.get_header_value("User-Agent");
            seenMachine = request.get_header_value("X-Machine");
        }
        response.set_content("<html><body>Depiction</body></html>", "text/html");
    });
    // Bound here and not on the thread, so the port the system chose is known before the address
    // is put together.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto web = std::make_shared<WebView>();
    web->setFrame({ 0, 0, 390, 600 });
    root->view()->addSubview(web);
    // The agent and the extra header are both set before loadRequest(), so that they are in place
    // for the first request.
    web->setCustomUserAgent("Tessaline-Depiction/5");
    web->setRequestHeaders({ { "X-Machine", "iPhone10,3" } });
    bool finished = false;
    web->didFinishNavigation = [&] { finished = true; };
    web->loadRequest("http://127.0.0.1:" + std::to_string(port) + "/depiction");
    // The outcome is kept and not asserted at once: leaving the test with the thread still
    // joinable would end the whole program. The server is stopped first, as that is what lets
    // join() return.
    const bool loaded = ui::test::runUntil([&] { return finished; }, 60);
    server.stop();
    serving.join();
    ASSERT_TRUE(loaded);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenAgent, "Tessaline-Depiction/5");
    EXPECT_EQ(seenMachine, "iPhone10,3");
}
