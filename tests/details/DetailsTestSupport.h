#pragma once
// Shared by the details tests: the web engine kept on loopback, a server that logs the headers
// of every request, a seeded store and a window holding a screen.

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"
#include "support/DatabaseStore.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::test {

// Whether a web address is on this machine's loopback (or an inert engine document).
bool isLoopbackOrInert(const std::string& url);

// One request as the server saw it.
struct LoggedRequest {
    std::string host; // the address the server listens on
    std::string path;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
    std::string header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// An HTTP server on one loopback address that serves fixed pages and logs every request.
class HeaderLoggingServer {
public:
    explicit HeaderLoggingServer(std::string address = "127.0.0.1");
    ~HeaderLoggingServer();
    void page(const std::string& path, std::string body, std::string type = "text/html");
    std::string url(const std::string& path) const { return "http://" + m_address + ":" + std::to_string(m_port) + path; }
    std::vector<LoggedRequest> requests(const std::string& path = {});
    size_t count(const std::string& path);

private:
    std::string m_address;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::string>> m_pages;
    std::vector<LoggedRequest> m_log;
};

// A store of the application's schema as the default store, for one test.
class SeededStore {
public:
    SeededStore();
    ~SeededStore();
    void add(const ZPRPackage& package);
    void add(const ZPRSource& source);
    std::shared_ptr<ObjectStore> store;

private:
    TemporaryFolder m_folder;
};

// A screen at the root of a navigation stack, presented from the window's root (as the
// application presents its modal screens).
struct PresentedScreen {
    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
    std::shared_ptr<ui::NavigationController> navigation;
    explicit PresentedScreen(std::shared_ptr<ui::ViewController> screen);
    ~PresentedScreen();
};

// A screen at the root of the window's navigation stack (as a tab pushes its screens).
struct PushedScreen {
    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ui::NavigationController> navigation;
    explicit PushedScreen(std::shared_ptr<ui::ViewController> screen);
};

// The titles of a navigation item's buttons.
std::vector<std::string> titles(const std::vector<std::shared_ptr<ui::BarButtonItem>>& items);

} // namespace tessaline::test
