#pragma once
// A large hostile native depiction for the window benchmarks: Markdown of the shapes that cost a
// converter much, served as a depiction document on loopback, and the package that names it.

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Reachability.h"
#include "platform/store/ObjectStore.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>

namespace bench {

enum class Shape { Nested, Ampersands, Divisions, Prose, Mixed };

// The words the depiction begins with: a page shows them once the depiction arrived.
inline constexpr const char* kDepictionFirstWords = "The first words";

// One block of Markdown of a shape that costs a converter much: elements nested deep (yet within
// what the HTML reader accepts), runs of "&", runs of "<div>", or ordinary prose with links.
inline std::string block(Shape shape, int round)
{
    std::string text;
    switch (shape) {
    case Shape::Nested:
        for (int i = 0; i < 40; ++i)
            text += "<b><i><span><em>";
        text += "deep";
        for (int i = 0; i < 40; ++i)
            text += "</em></span></i></b>";
        return text + "\n\n";
    case Shape::Ampersands:
        return std::string(4000, '&') + "\n\n";
    case Shape::Divisions:
        for (int i = 0; i < 100; ++i)
            text += "<div>";
        text += "open";
        for (int i = 0; i < 100; ++i)
            text += "</div>";
        return text + "\n\n";
    case Shape::Prose:
        for (int i = 0; i < 20; ++i)
            text += "A paragraph of **bold** and _italic_ words with a [link](https://example.com/" + std::to_string(i) + ") and `code`. ";
        return text + "\n\n";
    case Shape::Mixed:
        break;
    }
    return block(Shape(round % 4), round / 4);
}

// About `bytes` of Markdown of one shape.
inline std::string hostileMarkdown(std::size_t bytes, Shape shape = Shape::Mixed)
{
    std::string text = std::string(kDepictionFirstWords) + " of the depiction.\n\n";
    for (int round = 0; text.size() < bytes; ++round)
        text += block(shape, round);
    return text;
}

// Serves one depiction document with `markdown` as its only view, on a port of 127.0.0.1, until
// it is destroyed.
class DepictionServer {
public:
    explicit DepictionServer(const std::string& markdown)
        : m_document(nlohmann::json {
              { "tabs", nlohmann::json::array({ { { "tabname", "Details" }, { "views", nlohmann::json::array({ { { "markdown", markdown } } }) } } }) } }
                  .dump())
    {
        m_server.Get("/depiction.json", [this](const httplib::Request&, httplib::Response& response) { response.set_content(m_document, "application/json"); });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_serving = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~DepictionServer()
    {
        m_server.stop();
        m_serving.join();
    }
    DepictionServer(const DepictionServer&) = delete;
    DepictionServer& operator=(const DepictionServer&) = delete;

    bool ok() const { return m_port > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/depiction.json"; }

private:
    std::string m_document;
    httplib::Server m_server;
    int m_port = -1;
    std::thread m_serving;
};

// Writes into `store` a source and a package of it whose native depiction is at `url`, and lets
// the details page fetch it (the network reachable, package information taken from depictions).
inline tessaline::ZPRPackage addPackageWithDepiction(tessaline::ObjectStore& store, const std::string& identifier, const std::string& name, const std::string& url)
{
    using namespace tessaline;
    ZPRSource source = ZPRSource::newSourceWithLocation("https://repo.example/");
    ZPRPackage package;
    package.identifier = identifier;
    package.name = name;
    package.Description = "control text";
    package.sourceLocation = source.location;
    package.sileoDepiction = url;
    store.write([&](WriteTransaction& transaction) {
        transaction.addOrUpdate(source);
        transaction.addOrUpdate(package);
    });
    TessalinePersistentPreferences::sharedInstance().setValue("GetCydiaPackageInfoFromDepiction", true);
    Reachability::setTestFlags(Reachability::Reachable | Reachability::IsDirect);
    return package;
}

} // namespace bench
