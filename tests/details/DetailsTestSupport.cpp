/*
 * Static initialisation prepares the process before main: environment variables for the web
 * engine, a guard on web view requests and an opener that swallows external links. The logging
 * server answers on its own thread from a table of pages and records each request under one mutex,
 * so a test can register pages, drive a screen and then query the log. The store and screen
 * helpers do their setup in constructors, and their effect lasts as long as the object.
 */
#include "DetailsTestSupport.h"

#include "platform/ui/ExternalURL.h"
#include "platform/ui/WebView.h"

#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tessaline::test {

namespace {
// Before the application exists: the engine runs without its sandbox (tests often run as
// root) and without the GPU, and never looks names up ahead of a request.
[[maybe_unused]] const bool engineFlags = [] {
    // The final 0 keeps a value already in the environment, so a run can override these three
    // settings from outside.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu --dns-prefetch-disable --disable-background-networking", 0);
    // Every request of every web view stays on this machine.
    ui::WebView::setRequestGuard(isLoopbackOrInert);
    // Nothing reaches the desktop's browser unless a test records it.
    ui::setExternalURLOpener([](const std::string&) { return true; });
    return true;
}();
} // namespace

bool isLoopbackOrInert(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    const QString scheme = parsed.scheme().toLower();
    if (scheme == "about" || scheme == "data" || scheme == "blob")
        return true;
    const QString host = parsed.host();
    return (scheme == "http" || scheme == "https") && (host.startsWith("127.") || host == "localhost" || host == "::1");
}

HeaderLoggingServer::HeaderLoggingServer(std::string address)
    : m_address(std::move(address))
{
    // One request per connection: an idle connection kept open would hold a worker and delay the
    // stop in the destructor.
    m_server.set_keep_alive_max_count(1);
    m_server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        LoggedRequest logged { m_address, request.path, {}, {} };
        // A repeated header keeps its last value, and the copy is case-sensitive, so lookups need
        // the name as it was sent.
        for (const auto& [name, value] : request.headers)
            logged.headers[name] = value;
        for (const auto& [name, value] : request.params)
            logged.query[name] = value;
        // Logged before the page lookup, so requests that end in 404 are counted too.
        m_log.push_back(std::move(logged));
        auto found = m_pages.find(request.path);
        if (found == m_pages.end()) {
            response.status = 404;
            return;
        }
        response.set_content(found->second.first, found->second.second);
    });
    // Binding comes before the thread starts, so url() has its port once the constructor returns.
    m_port = m_server.bind_to_any_port(m_address);
    EXPECT_GT(m_port, 0) << "listening on " << m_address;
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // A stop that comes before the server runs is lost, and the join would wait for ever.
    while (m_port > 0 && !m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HeaderLoggingServer::~HeaderLoggingServer()
{
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
}

void HeaderLoggingServer::page(const std::string& path, std::string body, std::string type)
{
    std::lock_guard lock(m_mutex);
    m_pages[path] = { std::move(body), std::move(type) };
}

std::vector<LoggedRequest> HeaderLoggingServer::requests(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    std::vector<LoggedRequest> matching;
    for (const auto& request : m_log)
        if (path.empty() || request.path == path)
            matching.push_back(request);
    return matching;
}

size_t HeaderLoggingServer::count(const std::string& path)
{
    return requests(path).size();
}

SeededStore::SeededStore()
{
    store = openDatabaseStore(m_folder.file("default.store"));
    ObjectStore::setDefaultStore(store);
}

SeededStore::~SeededStore()
{
    ObjectStore::setDefaultStore(nullptr);
}

void SeededStore::add(const ZPRPackage& package)
{
    // A true result from write is a failure. The assertion leaves only this function, so the
    // calling test carries on.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
}

void SeededStore::add(const ZPRSource& source)
{
    ASSERT_FALSE(store->write([&](WriteTransaction& t) { t.addOrUpdate(source); }));
}

PresentedScreen::PresentedScreen(std::shared_ptr<ui::ViewController> screen)
{
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    navigation = ui::NavigationController::withRoot(std::move(screen));
    root->presentViewController(navigation, false);
}

PresentedScreen::~PresentedScreen()
{
    // A test may already have dismissed the screen itself.
    if (root->presentedViewController())
        root->dismissViewControllerAnimated(false);
}

PushedScreen::PushedScreen(std::shared_ptr<ui::ViewController> screen)
{
    navigation = ui::NavigationController::withRoot(std::move(screen));
    window->setRootViewController(navigation);
    window->makeKeyAndVisible();
}

std::vector<std::string> titles(const std::vector<std::shared_ptr<ui::BarButtonItem>>& items)
{
    std::vector<std::string> result;
    for (const auto& item : items)
        result.push_back(item->displayTitle());
    return result;
}

} // namespace tessaline::test
