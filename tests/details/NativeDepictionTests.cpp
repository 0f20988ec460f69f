// Native JSON depictions served on loopback: what the details screen gets from each shape of
// document a repository may publish, and what happens with documents that are not depictions.

#include "details/depiction/NativeDepiction.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace tessaline;

namespace {

using Notes = std::vector<std::pair<std::string, std::string>>;

// A test fills documents with named bodies first and then calls load() with the same name. The
// server looks the name up when the request arrives, so a name that was not filled in is answered
// with 404, which is how an absent document is tested.
class NativeDepictionLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name is captured by \w+, so a document's key may hold letters, digits and
        // underscores; a key with a hyphen or a dot would not match this route. The handler runs
        // while the test thread waits in load() and takes no lock on documents, so the map must
        // not be changed during a load.
        server.Get(R"(/depiction/(\w+)\.json)", [this](const httplib::Request& request, httplib::Response& response) {
            // Counted before the look-up, so a request answered with 404 counts as well.
            ++requests;
            const auto found = documents.find(request.matches[1]);
            if (found == documents.end()) {
                response.status = 404;
                return;
            }
            response.set_content(found->second, "application/json");
        });
        server.Get("/notes.html", [](const httplib::Request&, httplib::Response& response) {
            // The section carries two classes, the first item has a line break inside it and the
            // second an entity: the extracted text keeps the break, decodes the entity and puts
            // one item on each line.
            response.set_content("<html><body><section class=\"page content\"><ul><li>Fixed the\n crash</li>"
                                 "<li>Faster &amp; smaller</li></ul></section></body></html>", "text/html");
        });
        // A page whose single item is the initial release has no notes worth showing, so the
        // loader hands back no text for it.
        server.Get("/first.html", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<html><body><section class=\"content\"><ul><li>Initial release</li></ul></section></body></html>", "text/html");
        });
        server.start();
    }

    // Turns the callback into a plain return value. This thread runs no event loop while it waits,
    // so the callback has to come within the call or on another thread.
    std::optional<NativeDepiction> load(const std::string& name)
    {
        std::promise<std::optional<NativeDepiction>> done;
        auto result = done.get_future();
        loadNativeDepiction(server.url("/depiction/" + name + ".json"), [&done](std::optional<NativeDepiction> depiction) { done.set_value(std::move(depiction)); });
        // A timeout is recorded but does not end the function: get() goes on waiting, so done,
        // which the callback holds by reference, is not destroyed before the callback has used it.
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return result.get();
    }

    // The same bridge as load(). The callback's second argument is dropped, so a page with nothing
    // but the first release and a page that failed to load both read as no text here.
    std::optional<std::string> notes(const std::string& path)
    {
        std::promise<std::optional<std::string>> done;
        auto result = done.get_future();
        loadReleaseNotesPage(server.url(path), [&done](std::optional<std::string> text, bool) { done.set_value(std::move(text)); });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return result.get();
    }

    test::LoopbackServer server;
    std::map<std::string, std::string> documents;
    // Atomic because the server's handler counts while the test thread reads.
    std::atomic<int> requests = 0;
};

TEST_F(NativeDepictionLoad, DetailsTabGivesDescriptionScreenshotsAndBanner)
{
    // Views are recognised by the keys they hold: the second Markdown view has no class and is
    // still read. Of the four screenshot entries in the first tab, the one without a url and the
    // one with a number are passed over, and the "More" tab adds a third picture.
    documents["full"] = R"({
      "headerImage": "https://cdn.example/banner.png",
      "tintColor": "#ff0000",
      "tabs": [
        {"tabname": "Details", "views": [
          {"class": "DepictionMarkdownView", "markdown": "First paragraph."},
          {"class": "DepictionScreenshotsView", "screenshots": [
            {"url": "https://cdn.example/1.png"}, {"accessibilityText": "no url"}, {"url": 7}, {"url": "https://cdn.example/2.png"}]},
          {"markdown": "Second paragraph."},
          {"title": "Changelog", "action": "https://repo.example/notes.html"}
        ]},
        {"tabname": "More", "views": [{"screenshots": [{"url": "https://cdn.example/3.png"}]}]}
      ]})";
    const auto depiction = load("full");
    ASSERT_TRUE(depiction);
    EXPECT_EQ(depiction->headerImage, "https://cdn.example/banner.png");
    // The two Markdown views are joined by one line break. The titled view between them and the
    // next tab leaves nothing in the description; its action becomes the release notes page.
    EXPECT_EQ(depiction->description, "First paragraph.\nSecond paragraph.");
    EXPECT_EQ(depiction->screenshotURLs, (std::vector<std::string> { "https://cdn.example/1.png", "https://cdn.example/2.png", "https://cdn.example/3.png" }));
    EXPECT_EQ(depiction->releaseNotesPage, "https://repo.example/notes.html");
    EXPECT_FALSE(depiction->hasChangelogTab);
    // Only what is applied to the package record is in here; the banner and the release notes page
    // stay members of the depiction.
    EXPECT_EQ(depiction->packageInfo(), (Dictionary {
        { "description", "First paragraph.\nSecond paragraph." },
        { "screenshots", Array { "https://cdn.example/1.png", "https://cdn.example/2.png", "https://cdn.example/3.png" } } }));
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(NativeDepictionLoad, DescriptionWithoutScreenshotsIsStillApplied)
{
    documents["plain"] = R"({"headerImage": null, "tabs": [{"tabname": "Details", "views": [{"markdown": "Only words."}]}]})";
    const auto depiction = load("plain");
    ASSERT_TRUE(depiction);
    EXPECT_FALSE(depiction->headerImage);
    EXPECT_TRUE(depiction->screenshotURLs.empty());
    // Without pictures the "screenshots" key is left out altogether, not given as an empty array,
    // so applying this leaves a package's own list alone.
    EXPECT_EQ(depiction->packageInfo(), (Dictionary { { "description", "Only words." } }));
}

TEST_F(NativeDepictionLoad, ChangelogFormsAreSortedNewestFirstByDebianVersion)
{
    // The flat form: a title names the version, the Markdown views after it belong to it, and
    // Markdown before any title has no version to go to.
    documents["flat"] = R"({"tabs": [{"tabname": "Changelog", "views": [
        {"markdown": "orphan"},
        {"title": "1.9"}, {"markdown": "nine"},
        {"title": "1.10"}, {"markdown": "ten a"}, {"markdown": "ten b"},
        {"title": "2.0~beta1"}, {"markdown": "beta"},
        {"title": "2.0"}, {"markdown": "two"},
        {"title": "1:0.5"}, {"markdown": "epoch"}]}]})";
    // The nested form: a stack's first non-empty "text" names the version, the Markdown next to it
    // takes it and the version ends there.
    documents["nested"] = R"({"tabs": [{"tabname": "Change Log", "views": [
        {"views": [
          {"views": [{"text": ""}, {"text": "1.0-1"}, {"text": "ignored"}]}, {"markdown": "first"},
          {"markdown": "no version"},
          {"views": [{"text": "1.0-2"}]}, {"markdown": "second"}]},
        {"views": [{"views": [{"text": "1.0-10"}]}, {"markdown": "tenth"}]}]}]})";
    documents["lower"] = R"({"tabs": [{"tabname": "changelog", "views": [{"title": "1.0"}, {"markdown": "text"}]}]})";
    documents["emptytab"] = R"({"tabs": [{"tabname": "Changelog", "views": []}]})";

    const auto flat = load("flat");
    ASSERT_TRUE(flat);
    EXPECT_TRUE(flat->hasChangelogTab);
    // Debian order, not text order: an epoch beats any version without one, "2.0~beta1" stands
    // before "2.0" in age, and 1.10 is newer than 1.9 because runs of digits compare as numbers.
    // "orphan" has no entry, and the two texts of 1.10 are joined by a blank line.
    EXPECT_EQ(flat->changelog, (Notes { { "1:0.5", "epoch" }, { "2.0", "two" }, { "2.0~beta1", "beta" }, { "1.10", "ten a\n\nten b" }, { "1.9", "nine" } }));
    EXPECT_EQ(flat->changelogText(), "1:0.5:\nepoch\n\n2.0:\ntwo\n\n2.0~beta1:\nbeta\n\n1.10:\nten a\n\nten b\n\n1.9:\nnine");
    EXPECT_FALSE(flat->description);

    const auto nested = load("nested");
    ASSERT_TRUE(nested);
    // The revision compares as a number too, so 10 comes before 2 in a newest-first list. "no
    // version" is gone because the version 1.0-1 ended with "first".
    EXPECT_EQ(nested->changelog, (Notes { { "1.0-10", "tenth" }, { "1.0-2", "second" }, { "1.0-1", "first" } }));

    // Only the two exact names make a changelog tab; any other is read as details.
    const auto lower = load("lower");
    ASSERT_TRUE(lower);
    EXPECT_FALSE(lower->hasChangelogTab);
    EXPECT_EQ(lower->description, "text");

    const auto empty = load("emptytab");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->hasChangelogTab);
    // The tab's presence and its text are separate answers: an empty tab sets the flag and still
    // gives no text.
    EXPECT_FALSE(empty->changelogText());
}

TEST_F(NativeDepictionLoad, MalformedDocumentsTakeTheHTMLRoute)
{
    // None of these is a depiction: the screen falls back to the HTML pages.
    documents["truncated"] = R"({"tabs": [{"tabname": "Details", "views": [{"markdown": "cut)";
    documents["array"] = R"([{"tabname": "Details"}])";
    documents["html"] = "<html><body>Not JSON</body></html>";
    // Balanced brackets nested 100000 deep: the loader has to give up on them with no depiction
    // instead of running out of stack.
    documents["deep"] = std::string(100000, '[') + std::string(100000, ']');
    documents["empty"] = "";
    // "missing" has no entry in documents, so it stands for a repository that answers 404.
    for (const char* name : { "truncated", "array", "html", "deep", "empty", "missing" })
        EXPECT_FALSE(load(name)) << name;

    // Wrong types count as absent; the rest of the document is still read.
    documents["wrongtypes"] = R"({"headerImage": 12, "tabs": [
        {"tabname": 3, "views": [{"markdown": ["x"]}, {"markdown": "kept"}, {"screenshots": "x"}, {"title": "Changelog", "action": null}]},
        {"tabname": "Changelog", "views": "none"},
        "not a tab", null, {"views": {"markdown": "object"}}]})";
    const auto typed = load("wrongtypes");
    ASSERT_TRUE(typed);
    EXPECT_FALSE(typed->headerImage);
    EXPECT_EQ(typed->description, "kept");
    EXPECT_TRUE(typed->screenshotURLs.empty());
    EXPECT_FALSE(typed->releaseNotesPage);
    // The flag follows the tab's name alone, so a tab whose views are a string sets it and adds no
    // entries. The tab with a number for a name was read as details, which is where "kept" comes
    // from.
    EXPECT_TRUE(typed->hasChangelogTab);
    EXPECT_TRUE(typed->changelog.empty());

    // A document without tabs is still a depiction: no banner, nothing to apply.
    documents["bare"] = "{}";
    const auto bare = load("bare");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->packageInfo().empty());
}

TEST_F(NativeDepictionLoad, ReleaseNotesPage)
{
    EXPECT_EQ(notes("/notes.html"), "Fixed the\n crash\nFaster & smaller");
    EXPECT_FALSE(notes("/first.html"));
    EXPECT_FALSE(notes("/nowhere.html"));
}

} // namespace
