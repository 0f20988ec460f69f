// The depiction pages of the five fixed repositories served on loopback: what each reader makes
// of a page in its repository's shape (with its secondary pages), and what missing, broken,
// oversized or hostile pages end in.

#include "details/depiction/FixedRepositoryDepiction.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace tessaline;

namespace {

// Serves pages from a table on loopback and turns the asynchronous loader into a blocking call.
// The Kelbrin, ModMyi and Packix cases carry no website: their page addresses come from the
// configured origins and the identifier. The BigBoss and Morvel cases pass the page's address as
// the package's website.
class FixedRepositoryPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            // Counted before the lookup, so a request for an unregistered path shows up in count()
            // as well.
            ++requests[request.path];
            userAgents[request.path] = request.get_header_value("User-Agent");
            const auto found = pages.find(request.path);
            if (found == pages.end()) {
                response.status = 404;
                response.set_content("<html><head><title>404 Not Found</title></head><body><p>none</p></body></html>", "text/html");
                return;
            }
            response.status = found->second.first;
            response.set_content(found->second.second, "text/html");
        });
        server.start();
        FixedRepositoryConfiguration configuration = FixedRepositoryConfiguration::defaults();
        // The path prefixes keep the two origins apart on one server: the store page of
        // com.k.tweak is asked for as /store/info/com.k.tweak/, a Packix page as /packix/package/
        // and the identifier.
        configuration.storeOrigin = server.origin() + "/store";
        configuration.packixOrigin = server.origin() + "/packix";
        setFixedRepositoryConfiguration(configuration);
    }
    // The configuration outlives the fixture, so the defaults go back before another test can see
    // an origin whose server is gone.
    void TearDown() override { setFixedRepositoryConfiguration(FixedRepositoryConfiguration::defaults()); }

    void page(const std::string& path, std::string body, int status = 200)
    {
        std::lock_guard lock(mutex);
        pages[path] = { status, std::move(body) };
    }
    int count(const std::string& path)
    {
        std::lock_guard lock(mutex);
        // A path nobody asked for gives 0, because the map's operator[] inserts a zero; this is
        // also why the method cannot be const.
        return requests[path];
    }
    static Dictionary package(const std::string& source, const std::string& identifier, std::optional<std::string> website = std::nullopt)
    {
        // The name here differs from every page's own, so a name expected in a result can only
        // have come from the page. Without a website the key is absent, not empty.
        Dictionary package { { "sourceLocation", source }, { "identifier", identifier }, { "name", "Control Name" } };
        if (website)
            package["website"] = *website;
        return package;
    }
    static FixedRepositoryDepiction load(const Dictionary& package)
    {
        // The promise and the counter are shared with the callback, so a second call that arrives
        // after this function has returned still finds them alive.
        auto promise = std::make_shared<std::promise<FixedRepositoryDepiction>>();
        auto future = promise->get_future();
        auto calls = std::make_shared<std::atomic<int>>(0);
        loadFixedRepositoryDepiction(package, [promise, calls](FixedRepositoryDepiction depiction) {
            // Only the first call delivers, since setting a promise twice throws; later calls just
            // raise the counter.
            if (calls->fetch_add(1) == 0)
                promise->set_value(std::move(depiction));
        });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // Leaves time for a wrong second call to arrive before the counter is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(calls->load(), 1) << "one end per scrape";
        return future.get();
    }
    static Array list(std::initializer_list<std::string> urls)
    {
        Array array;
        for (const auto& url : urls)
            array.push_back(url);
        return array;
    }

    test::LoopbackServer server;
    // The handler runs on the server's threads while the test adds pages and reads counts, so the
    // handler, page() and count() each take this lock.
    std::mutex mutex;
    std::map<std::string, std::pair<int, std::string>> pages;
    std::map<std::string, int> requests;
    std::map<std::string, std::string> userAgents;
};

TEST_F(FixedRepositoryPages, EachReaderGivesItsResultExactly)
{
    const auto defaults = FixedRepositoryConfiguration::defaults();

    // BigBoss: the name before the site's separator, a description without its nested block
    // and without only its last break run, a relative image beside the page, the price cell.
    page("/bb/tweakpro/depiction.php",
         "<html><head><title>Tweak Pro - TheBigBoss.org - Cydia</title></head><body>"
         "<fieldset id=\"description\"><div>Best &amp; <b>fastest</b>.<br>\n\n<br>Line<div class=\"ad\">BUY NOW</div> two<br>\n\n\n<br></div>"
         "<img src=\"shots/one.png\"></fieldset>"
         "<fieldset><label>What's New</label><div>Fixed\n\nbugs</div></fieldset>"
         "<fieldset><label>Information</label><div><table><tr><td>Suggested Price</td><td> $1.99 </td></tr>"
         "<tr><td>Size</td><td>Suggested Price</td></tr></table></div></fieldset></body></html>");
    // Kelbrin (and ModMyi): the store page, whose paragraph holds its markup escaped: read
    // twice, the markup is dropped; only an image whose class is exactly "icon" is left out;
    // the changelog page gives What's New.
    const std::string store = "<html><head><title>Tweak K \u00b7 Cydia Store</title></head><body><panel><block>"
                              "<p>Does &lt;b&gt;things&lt;/b&gt; well</p></block><img class=\"icon\" src=\"http://127.0.0.1:9/icon.png\">"
                              "<img class=\"icon shot\" src=\"http://127.0.0.1:9/1.png\"><img src=\"http://127.0.0.1:9/2.png\"></panel></body></html>";
    // The first reading turns &lt;b&gt;things&lt;/b&gt; into a bold tag around "things", and the
    // second drops the tag, leaving "Does things well". The class "icon shot" is not exactly
    // "icon", so 1.png stays in the list.
    page("/store/info/com.k.tweak/", store);
    page("/store/info/com.k.tweak/changelog.html", "<html><body><panel><p>New icons</p></panel></body></html>");
    // No changelog page is registered for this identifier, so its request gets a 404: the result
    // lacks What's New and one secondary page counts as failed.
    page("/store/info/com.m.tweak/", store);
    // Packix: description parts a line apart, screenshots without their size suffix, the
    // changes list of the panel that links to them, the restriction cell as the price.
    page("/packix/package/com.p.tweak",
         "<html><head><title>Packix</title></head><body>"
         "<panel-body><div class=\"col package-description\"><h2>Packix Tweak</h2><p>First part</p>\n<p>Second part</p></div>"
         "<div class=\"media\"><ul class=\"list screenshot-viewer\"><li><img src=\"/img/a.png?size=medium\"></li><li><img src=\"/img/b.png\"></li></ul></div></panel-body>"
         "<panel-body><ul><li>Changed things</li></ul><a class=\"btn changes-more\" href=\"/package/com.p.tweak/changes\">More</a>"
         "<table class=\"table information\"><tbody><tr><td>Restriction(s)</td><td>Paid More PayPal</td></tr></tbody></table></panel-body></body></html>");
    // Morvel: a paragraph nested in two divs counts once, one outside every div not at all; both
    // secondary pages are read. A title holding "404" is a package name, not a missing page.
    page("/mv/fix404/index.php",
         "<html><head><title>Fix404</title></head><body><div><div><p>Nested once</p></div><p>Second</p></div><p>Outside</p>"
         "<a href=\"changelog.php\" target=\"_new\">Changes</a> <a href=\"screenshots.php\" target=\"_new\">Shots</a></body></html>");
    // The nested div must appear once, set off by a blank line, while the two outer divs are
    // joined by a single line break: "1.1: fixes", blank line, "inner", then "1.0: first".
    page("/mv/fix404/changelog.php", "<html><body><div>1.1: fixes<div>inner</div></div><div>1.0: first</div></body></html>");
    // The second image sits inside both panels and must still be listed once. Relative addresses
    // resolve against the page, giving /mv/fix404/s1.png.
    page("/mv/fix404/screenshots.php", "<html><body><panel><img src=\"s1.png\"><panel><img src=\"s2.png\"></panel></panel></body></html>");

    struct Case {
        const char* what;
        Dictionary package;
        Dictionary expected;
    };
    // Line breaks come from br tags and not from newlines in the source: "Fixed", two newlines and
    // "bugs" give "Fixedbugs", while the two br tags after "fastest." give one blank line. The
    // BigBoss table repeats "Suggested Price" as a value in its second row, which must not be
    // taken for the label. On Packix, "/img/a.png?size=medium" loses its query and is put after
    // the configured origin, prefix included. Morvel expects no name at all.
    const Case cases[] = {
        { "BigBoss", package(defaults.bigBossSource, "com.bb.tweakpro", server.url("/bb/tweakpro/depiction.php")),
          { { "name", "Tweak Pro" }, { "description", "Best & fastest.\n\nLine two" }, { "price", "$1.99" }, { "whatsNew", "Fixedbugs" },
            { "screenshots", list({ server.url("/bb/tweakpro/shots/one.png") }) } } },
        { "Kelbrin", package(defaults.kelbrinSource, "com.k.tweak"),
          { { "name", "Tweak K" }, { "description", "Does things well" }, { "whatsNew", "New icons" },
            { "screenshots", list({ "http://127.0.0.1:9/1.png", "http://127.0.0.1:9/2.png" }) } } },
        { "ModMyi without a changelog page", package(defaults.modMyiSource, "com.m.tweak"),
          { { "name", "Tweak K" }, { "description", "Does things well" },
            { "screenshots", list({ "http://127.0.0.1:9/1.png", "http://127.0.0.1:9/2.png" }) } } },
        { "Packix", package(defaults.packixSource, "com.p.tweak"),
          { { "name", "Packix Tweak" }, { "description", "First part\nSecond part" }, { "price", "Paid More\nPaypal" },
            { "whatsNew", "\u2022 Changed things" },
            { "screenshots", list({ server.url("/packix/img/a.png"), server.url("/packix/img/b.png") }) } } },
        { "Morvel", package(defaults.morvelSource, "com.mv.fix404", server.url("/mv/fix404/index.php")),
          { { "description", "Nested once\n\nSecond" }, { "whatsNew", "1.1: fixes\n\ninner\n1.0: first" },
            { "screenshots", list({ server.url("/mv/fix404/s1.png"), server.url("/mv/fix404/s2.png") }) } } },
    };
    for (const auto& c : cases) {
        const FixedRepositoryDepiction depiction = load(c.package);
        EXPECT_EQ(depiction.end, FixedRepositoryDepiction::End::Applied) << c.what;
        // Whole dictionaries are compared, so an unexpected extra key fails as surely as a missing
        // one.
        EXPECT_EQ(depiction.result, c.expected) << c.what;
        // The std::string makes this a comparison of text; two plain character pointers would be
        // compared by address.
        EXPECT_EQ(depiction.failedSecondaryPages, c.what == std::string("ModMyi without a changelog page") ? 1 : 0) << c.what;
    }
    EXPECT_EQ(userAgents["/bb/tweakpro/depiction.php"], "Telesphoreo APT-HTTP/1.0.592");
    // The count shows that the secondary page was really fetched, and only once.
    EXPECT_EQ(count("/mv/fix404/changelog.php"), 1);
    EXPECT_EQ(count("/mv/fix404/screenshots.php"), 1);
}

// The table holds loads that must end with an empty result, either as a missing page or as no
// data. The loads after it must still end as applied, with whatever could be read.
TEST_F(FixedRepositoryPages, MissingBrokenAndHostilePagesEndSafely)
{
    const auto defaults = FixedRepositoryConfiguration::defaults();
    // Combines a doubled bracket, a control byte, bytes that are not valid UTF-8, tags left open
    // and a long run of brackets. The price label has no value cell after it, so no price can be
    // found.
    page("/bb/broken.php", std::string("<<fieldset id=\"description\"><div><b><i>\x01\xff\xfe<table><tr><td>Suggested Price") + std::string(20000, '<'));
    std::string deep;
    // None of the 20000 pairs is closed. A reader that recursed once per level could run out of
    // stack here.
    for (int i = 0; i < 20000; ++i)
        deep += "<div><p>x";
    page("/mv/deep/index.php", deep);
    std::string boxes;
    // Each round puts a block inside a block and then "kept", so dropping the outer block must
    // take "inner" with it and leave the word behind.
    for (int i = 0; i < 5000; ++i)
        boxes += "<div>ad <div>inner</div></div>kept ";
    page("/bb/boxes.php", "<html><body><fieldset id=\"description\"><div>" + boxes + "</div></fieldset></body></html>");
    // The filler alone passes the limit by 1024 bytes, so the page is too long whatever the markup
    // around it adds.
    page("/bb/huge.php", "<html><body>" + std::string(std::size_t(kFixedRepositoryPageMaximumBytes) + 1024, 'a') + "</body></html>");
    // Status 200 and a readable description: only the title marks this page as missing. The other
    // test's "Fix404" title must not have that effect.
    page("/bb/soft404.php", "<html><head><title>Error 404 - Not Found</title></head><body><fieldset id=\"description\"><div>The page is not here"
                            "</div></fieldset></body></html>");
    page("/store/info/com.k.gone/", "<html><head><title>404 \u00b7 Cydia Store</title></head><body><panel><block><p>Nothing</p></block></panel></body></html>");
    // The body would parse as a description, so an empty result shows that the status alone rules
    // the page out.
    page("/bb/error.php", "<html><body><fieldset id=\"description\"><div>server error</div></fieldset></body></html>", 500);
    page("/mv/halfway/index.php", "<html><body><div><p>Only</p></div><a href=\"changelog.php\" target=\"_new\">c</a>"
                                  "<a href=\"screenshots.php\" target=\"_new\">s</a></body></html>");
    page("/mv/halfway/changelog.php", "boom", 500);
    page("/mv/halfway/screenshots.php", "<html><body><panel><img src=\"only.png\"></panel></body></html>");

    using End = FixedRepositoryDepiction::End;
    struct Case {
        const char* what;
        Dictionary package;
        End end;
    };
    // The last case names a page that is registered, so its lack of data comes from the unknown
    // source and not from a 404.
    const Case cases[] = {
        { "a page answered 404", package(defaults.bigBossSource, "a", server.url("/bb/gone.php")), End::PageMissing },
        { "an error page titled 404 with a success status", package(defaults.bigBossSource, "i", server.url("/bb/soft404.php")), End::PageMissing },
        { "an error page of a store titled 404", package(defaults.kelbrinSource, "com.k.gone"), End::PageMissing },
        { "a BigBoss package without a website", package(defaults.bigBossSource, "b"), End::NoData },
        { "a website that is not a web address", package(defaults.morvelSource, "c", "file:///etc/passwd"), End::NoData },
        { "a page over the size limit", package(defaults.bigBossSource, "d", server.url("/bb/huge.php")), End::NoData },
        { "an error status", package(defaults.bigBossSource, "e", server.url("/bb/error.php")), End::NoData },
        { "nothing listening", package(defaults.bigBossSource, "f", "http://127.0.0.1:1/x.php"), End::NoData },
        { "a source of none of the five", package("https://repo.example/", "g", server.url("/bb/broken.php")), End::NoData },
    };
    for (const auto& c : cases) {
        const FixedRepositoryDepiction depiction = load(c.package);
        EXPECT_EQ(depiction.end, c.end) << c.what;
        EXPECT_TRUE(depiction.result.empty()) << c.what;
    }
    // This has to come before the load below, which asks for the same path and would raise the
    // count to 1.
    EXPECT_EQ(count("/bb/broken.php"), 0) << "a source of none of the five asks for nothing";

    // Broken markup is read as far as it goes; every lookup that finds nothing leaves its key out.
    const auto broken = load(package(defaults.bigBossSource, "h", server.url("/bb/broken.php")));
    EXPECT_EQ(broken.end, End::Applied);
    EXPECT_EQ(broken.result.count("name"), 0u);
    EXPECT_EQ(broken.result.count("price"), 0u);
    // Screenshots are the exception to absent keys: the key is there with an empty list, and at()
    // would throw if it were not.
    EXPECT_EQ(broken.result.at("screenshots"), Array());
    // Thousands of nested blocks are dropped in one pass, leaving the text around them.
    const auto boxed = load(package(defaults.bigBossSource, "k", server.url("/bb/boxes.php")));
    // A fatal check, because without an applied result the description key may be absent and at()
    // would throw.
    ASSERT_EQ(boxed.end, End::Applied);
    const std::string description = boxed.result.at("description").stringValue();
    // Neither "kept" nor "inner" contains "ad", so finding it would mean that part of a dropped
    // block was left.
    EXPECT_EQ(description.find("ad"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with "kept".
    EXPECT_EQ(description.rfind("kept", 0), 0u);
    const auto deepResult = load(package(defaults.morvelSource, "i", server.url("/mv/deep/index.php")));
    // Only the ending is checked: the load has to finish within its wait despite the nesting.
    EXPECT_EQ(deepResult.end, End::Applied);

    // A failed secondary page counts, and the result still carries the other page's part.
    const auto halfway = load(package(defaults.morvelSource, "j", server.url("/mv/halfway/index.php")));
    EXPECT_EQ(halfway.end, End::Applied);
    EXPECT_EQ(halfway.failedSecondaryPages, 1);
    // The failed changelog leaves no What's New key, not even an empty one.
    EXPECT_EQ(halfway.result, (Dictionary { { "description", "Only" }, { "screenshots", list({ server.url("/mv/halfway/only.png") }) } }));

    // The identifier never leaves the path it is put in.
    EXPECT_EQ(fixedRepositoryPageURL(package(defaults.packixSource, "../../admin?x=1")), server.url("/packix/package/..%2F..%2Fadmin%3Fx%3D1"));
}

} // namespace
