// The embedded video player: its tables, the parameter object it builds, the callback URLs it
// hears, the addresses it lets load, and its scripts against a page in the real engine (the
// video service's own script is kept off the network, so the page reports that it failed).

#include "DetailsTestSupport.h"

#include "details/video/ZPVideoPlayerView.h"
#include "platform/Json.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/ExternalURL.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tessaline;

namespace {

// Keeps what the player reports in one list per kind of callback. Order is therefore known within
// a kind, but not between, say, a state and an error.
class RecordingDelegate final : public ZPVideoPlayerViewDelegate {
public:
    void playerViewDidBecomeReady(ZPVideoPlayerView&) override { events.push_back("ready"); }
    void playerViewDidChangeToState(ZPVideoPlayerView&, VideoPlayerState state) override { states.push_back(state); }
    void playerViewDidChangeToQuality(ZPVideoPlayerView&, VideoPlaybackQuality quality) override { qualities.push_back(quality); }
    void playerViewReceivedError(ZPVideoPlayerView&, VideoPlayerError error) override { errors.push_back(error); }
    void playerViewDidPlayTime(ZPVideoPlayerView&, float time) override { times.push_back(time); }
    std::shared_ptr<ui::View> playerViewPreferredInitialLoadingView(ZPVideoPlayerView&) override
    {
        auto view = std::make_shared<ui::View>();
        // Only a weak pointer is kept, so once this method has returned, loading.lock() succeeds
        // just as long as something outside the delegate still holds the view.
        loading = view;
        return view;
    }
    std::vector<std::string> events;
    std::vector<VideoPlayerState> states;
    std::vector<VideoPlaybackQuality> qualities;
    std::vector<VideoPlayerError> errors;
    std::vector<float> times;
    std::weak_ptr<ui::View> loading;
};

// Puts a player with a recording delegate into a visible window, for the tests that load a page.
// The struct holds shared ownership of every piece, so the delegate stays alive for the whole test
// however the player refers to it.
struct PlayerInWindow {
    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
    std::shared_ptr<ZPVideoPlayerView> player = std::make_shared<ZPVideoPlayerView>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    PlayerInWindow()
    {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        player->setFrame({ 0, 0, 390, 220 });
        root->view()->addSubview(player);
        player->delegate = delegate;
    }
};

TEST(VideoPlayerTables, TextsAndValuesConvertBothWays)
{
    // One text goes through all three converters, because the same code can mean different things:
    // "2" is the paused state but also the invalid parameter error, and "5" is the queued state
    // but also the HTML5 error.
    struct Row {
        std::string text;
        int state, quality, error;
    };
    // Matching is by exact case, so "hd720" is known and "HD720" is not. Two error codes may share
    // one meaning: 100 and 105 are both a missing video, 101 and 150 both one that may not be
    // embedded.
    const std::vector<Row> rows = {
        { "-1", kVideoPlayerStateUnstarted, kVideoPlaybackQualityUnknown, kVideoPlayerErrorUnknown },
        { "0", kVideoPlayerStateEnded, kVideoPlaybackQualityUnknown, kVideoPlayerErrorUnknown },
        { "1", kVideoPlayerStatePlaying, kVideoPlaybackQualityUnknown, kVideoPlayerErrorUnknown },
        { "2", kVideoPlayerStatePaused, kVideoPlaybackQualityUnknown, kVideoPlayerErrorInvalidParam },
        { "3", kVideoPlayerStateBuffering, kVideoPlaybackQualityUnknown, kVideoPlayerErrorUnknown },
        { "5", kVideoPlayerStateQueued, kVideoPlaybackQualityUnknown, kVideoPlayerErrorHTML5Error },
        { "100", kVideoPlayerStateUnknown, kVideoPlaybackQualityUnknown, kVideoPlayerErrorVideoNotFound },
        { "105", kVideoPlayerStateUnknown, kVideoPlaybackQualityUnknown, kVideoPlayerErrorVideoNotFound },
        { "101", kVideoPlayerStateUnknown, kVideoPlaybackQualityUnknown, kVideoPlayerErrorNotEmbeddable },
        { "150", kVideoPlayerStateUnknown, kVideoPlaybackQualityUnknown, kVideoPlayerErrorNotEmbeddable },
        { "small", kVideoPlayerStateUnknown, kVideoPlaybackQualitySmall, kVideoPlayerErrorUnknown },
        { "medium", kVideoPlayerStateUnknown, kVideoPlaybackQualityMedium, kVideoPlayerErrorUnknown },
        { "large", kVideoPlayerStateUnknown, kVideoPlaybackQualityLarge, kVideoPlayerErrorUnknown },
        { "hd720", kVideoPlayerStateUnknown, kVideoPlaybackQualityHD720, kVideoPlayerErrorUnknown },
        { "HD720", kVideoPlayerStateUnknown, kVideoPlaybackQualityUnknown, kVideoPlayerErrorUnknown },
        { "hd1080", kVideoPlayerStateUnknown, kVideoPlaybackQualityHD1080, kVideoPlayerErrorUnknown },
        { "highres", kVideoPlayerStateUnknown, kVideoPlaybackQualityHighRes, kVideoPlayerErrorUnknown },
        { "auto", kVideoPlayerStateUnknown, kVideoPlaybackQualityAuto, kVideoPlayerErrorUnknown },
        { "", kVideoPlayerStateUnknown, kVideoPlaybackQualityUnknown, kVideoPlayerErrorUnknown },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZPVideoPlayerView::playerStateForString(row.text), row.state) << "'" << row.text << "'";
        EXPECT_EQ(ZPVideoPlayerView::playbackQualityForString(row.text), row.quality) << "'" << row.text << "'";
        EXPECT_EQ(ZPVideoPlayerView::playerErrorForString(row.text), row.error) << "'" << row.text << "'";
        // The way back is checked only for known values, since many texts end in unknown and it
        // cannot return them all. Errors are not turned back into text here; with shared meanings,
        // 100 and 105 could not both come back.
        if (row.state != kVideoPlayerStateUnknown) {
            EXPECT_EQ(ZPVideoPlayerView::stringForPlayerState(row.state), row.text);
        }
        if (row.quality != kVideoPlaybackQualityUnknown) {
            EXPECT_EQ(ZPVideoPlayerView::stringForPlaybackQuality(row.quality), row.text);
        }
    }
    // Raw integers try the edges of the quality table: 6 is its last named entry here, and the
    // values above it or below zero must give "unknown" instead of reading outside the table.
    for (int value : { 6, 7, 8, -1, 99 })
        EXPECT_EQ(ZPVideoPlayerView::stringForPlaybackQuality(value), value == 6 ? "auto" : "unknown") << value;
    EXPECT_EQ(ZPVideoPlayerView::stringForPlayerState(6), "unknown");
}

TEST(VideoPlayerIdentifiers, TheIdentifierEndsAtTheLinksOtherPartsAndMustBeWellFormed)
{
    // The value after v= is cut at the first &, # or ?, and what remains must be exactly 11
    // letters, digits, hyphens or underscores. "short" has 5 characters and the one ending in QQ
    // has 12, so both give nothing. The embed link has no v= part at all.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        { "https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ" },
        { "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s", "dQw4w9WgXcQ" },
        { "https://www.youtube.com/watch?v=dQw4w9WgXcQ#t=1m", "dQw4w9WgXcQ" },
        { "https://www.youtube.com/watch?v=dQw4w9WgXcQ?feature=share", "dQw4w9WgXcQ" },
        { "https://www.youtube.com/watch?v=a-b_c-d_e-f", "a-b_c-d_e-f" },
        { "https://www.youtube.com/watch?v=short", std::nullopt },
        { "https://www.youtube.com/watch?v=dQw4w9WgXcQQ", std::nullopt },
        { "https://www.youtube.com/watch?v=');alert(1)//", std::nullopt },
        { "https://www.youtube.com/watch?v=</script><b>", std::nullopt },
        { "https://www.youtube.com/embed/dQw4w9WgXcQ", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& [link, id] : rows)
        EXPECT_EQ(ZPVideoPlayerView::videoIdFromLink(link), id) << link;

    auto player = std::make_shared<ZPVideoPlayerView>();
    // This method takes an identifier, not a link, so nothing is cut at the & as videoIdFromLink
    // would do; the whole text is refused and no web view is made.
    EXPECT_FALSE(player->loadWithVideoId("dQw4w9WgXcQ&t=42s")) << "a malformed identifier loads nothing";
    EXPECT_FALSE(player->webView());
    // The quote in this identifier would close the string literal in the script and let the rest
    // run as code. It has to be refused before the script is built, which the empty list of sent
    // scripts shows.
    player->cueVideoById("x', 0, 'small'); evil();//", 0, kVideoPlaybackQualitySmall);
    EXPECT_TRUE(player->sentScripts().empty()) << "nor reaches a script";
}

TEST(VideoPlayerLoading, BuildsTheParameterObjectAndEscapesItInThePage)
{
    PlayerInWindow shown;
    auto& player = *shown.player;
    ASSERT_TRUE(player.loadWithVideoId("dQw4w9WgXcQ"));
    // The parameters are parsed and compared by key, so the test does not depend on the order or
    // spacing of the JSON text.
    auto params = Json::parse(player.loadedParameters());
    ASSERT_TRUE(params);
    EXPECT_EQ((*params)["videoId"].stringValue(), "dQw4w9WgXcQ");
    ASSERT_TRUE((*params)["playerVars"].dictionary());
    EXPECT_TRUE((*params)["playerVars"].dictionary()->empty());
    EXPECT_EQ((*params)["height"].stringValue(), "100%");
    EXPECT_EQ((*params)["width"].stringValue(), "100%");
    // The keys are the events of the service's player and the values the page functions that
    // receive them. Three pairs share a name; onError goes to onPlayerError.
    const Dictionary events { { "onReady", "onReady" }, { "onStateChange", "onStateChange" },
        { "onPlaybackQualityChange", "onPlaybackQualityChange" }, { "onError", "onPlayerError" } };
    EXPECT_EQ((*params)["events"], Value(events));
    // With no origin set and none in the variables, the player falls back to about:blank.
    EXPECT_EQ(player.originURL(), "about:blank");
    EXPECT_TRUE(shown.delegate->loading.lock()) << "the delegate's loading view is over the player";

    // Given sizes stay, given events are replaced, no variables leave the origin alone.
    player.setOriginURL("https://origin.example");
    ASSERT_TRUE(player.loadWithPlayerParams(Dictionary { { "height", "240" }, { "width", 320 }, { "events", "mine" } }));
    params = Json::parse(player.loadedParameters());
    // Given sizes keep their type too: "240" stays a string and 320 stays a number, while the
    // defaults above are the string "100%".
    EXPECT_EQ((*params)["height"].stringValue(), "240");
    EXPECT_EQ((*params)["width"].integerValue(), 320);
    // The caller's "events" is overwritten, because the page's callbacks reach the player only
    // through its own function names.
    EXPECT_EQ((*params)["events"], Value(events));
    EXPECT_EQ((*params)["playerVars"], Value(Dictionary {}));
    EXPECT_EQ(player.originURL(), "https://origin.example");

    // Playlists: the caller's variables win; "origin" sets the origin.
    ASSERT_TRUE(player.loadWithPlaylistId("PL123", Dictionary { { "list", "PL999" }, { "origin", "https://player.example" } }));
    // The list argument PL123 only fills in when the variables have no "list", so PL999 wins here.
    // The listType is added by the player, and a playlist carries no videoId key.
    params = Json::parse(player.loadedParameters());
    EXPECT_FALSE(params->dictionary()->count("videoId"));
    EXPECT_EQ((*params)["playerVars"]["listType"].stringValue(), "playlist");
    EXPECT_EQ((*params)["playerVars"]["list"].stringValue(), "PL999");
    EXPECT_EQ(player.originURL(), "https://player.example");

    // Markup in a variable can neither end the page's script nor change the parameters.
    const std::string hostile = "</script><script>document.title='owned'</script><!--";
    // The second variable has a percent sign because the parameters are put into a page template
    // at a %@ placeholder, and a value must not be taken for a placeholder itself.
    ASSERT_TRUE(player.loadWithVideoId("dQw4w9WgXcQ", Dictionary { { "hl", hostile }, { "note", "100% sure" } }));
    // An HTML parser ends a script at the first closing tag even inside a string literal, so JSON
    // quoting alone is not enough and the raw sequence must be absent from the page.
    EXPECT_EQ(player.loadedPage().find("</script><script>document"), std::string::npos);
    std::optional<std::string> seen;
    // The page loads in its own time, so the question is asked again on each round until the
    // script has defined parameters and an answer arrives. Each round runs the loop briefly to let
    // the reply in.
    ASSERT_TRUE(ui::test::runUntil([&] {
        player.webView()->evaluateJavaScriptForResult("JSON.stringify(parameters.playerVars)", [&](std::optional<std::string> text) { seen = text; });
        ui::test::runFor(0.05);
        return seen.has_value();
    }, 60));
    auto vars = Json::parse(*seen);
    ASSERT_TRUE(vars) << *seen;
    // Reading the value back from the engine shows that the escaping changes only how it is
    // written in the page: the script sees the very text the caller gave.
    EXPECT_EQ((*vars)["hl"].stringValue(), hostile);
    EXPECT_EQ((*vars)["note"].stringValue(), "100% sure");
}

TEST(VideoPlayerLoading, APageThatCannotLoadTheServiceScriptReportsIt)
{
    // The engine asks for the service's script; the tests' guard refuses it like a dead network.
    PlayerInWindow shown;
    ASSERT_TRUE(shown.player->loadWithVideoId("dQw4w9WgXcQ"));
    // The loading view is checked before the failure as well; otherwise its absence afterwards
    // would prove nothing.
    ASSERT_TRUE(shown.delegate->loading.lock());
    ASSERT_TRUE(ui::test::runUntil([&] { return !shown.player->receivedCallbacks().empty(); }, 60));
    // The whole list is compared, so the failure must be the first and only callback received by
    // then.
    EXPECT_EQ(shown.player->receivedCallbacks(), std::vector<std::string> { "oniframeapifailedtoload" });
    // Either outcome will do: the view has been freed, or something still holds it but it is no
    // longer in a view tree.
    EXPECT_FALSE(shown.delegate->loading.lock() && shown.delegate->loading.lock()->superview()) << "the loading view is gone";
    // The events list records readiness alone, so a page that failed must not be reported as
    // ready.
    EXPECT_TRUE(shown.delegate->events.empty()) << "the delegate hears nothing of it";
}

TEST(VideoPlayerCallbacks, CallbackURLsReachTheDelegate)
{
    auto player = std::make_shared<ZPVideoPlayerView>();
    auto delegate = std::make_shared<RecordingDelegate>();
    player->delegate = delegate;
    // The URLs are handed over directly, with no page. The unknown name is swallowed without a
    // report. A query with no "=" still reports a state, as unknown, and in "data=2=3" the value
    // is the part between the two equals signs, "2", which is the invalid parameter error.
    for (const char* url : { "videoplayer://onStateChange?data=1", "videoplayer://onError?data=150", "videoplayer://onError?data=105",
             "videoplayer://onPlaybackQualityChange?data=hd720", "videoplayer://onPlaybackQualityChange?data=HD720",
             "videoplayer://onPlayTime?data=12.5", "videoplayer://onready", "videoplayer://onSomethingElse?data=1",
             "videoplayer://onStateChange?nodata", "videoplayer://onError?data=2=3" })
        EXPECT_FALSE(player->shouldStartLoadWithRequest(url)) << url << " is handled, never loaded";
    EXPECT_EQ(delegate->states, (std::vector<VideoPlayerState> { kVideoPlayerStatePlaying, kVideoPlayerStateUnknown }));
    EXPECT_EQ(delegate->errors, (std::vector<VideoPlayerError> { kVideoPlayerErrorNotEmbeddable, kVideoPlayerErrorVideoNotFound, kVideoPlayerErrorInvalidParam }));
    // An unrecognised quality is passed on as unknown, not dropped. It also replaces the
    // remembered one, which is why lastPlaybackQuality() no longer says HD720.
    EXPECT_EQ(delegate->qualities, (std::vector<VideoPlaybackQuality> { kVideoPlaybackQualityHD720, kVideoPlaybackQualityUnknown }));
    EXPECT_EQ(delegate->times, std::vector<float> { 12.5f });
    // The callback arrived in small letters here, while the scripted page further down sends
    // onReady; both must count as ready.
    EXPECT_EQ(delegate->events, std::vector<std::string> { "ready" });
    EXPECT_EQ(player->lastPlaybackQuality(), kVideoPlaybackQualityUnknown);

    // Pausing tells of the paused state at once, with no page at all.
    delegate->states.clear();
    player->pauseVideo();
    EXPECT_EQ(delegate->states, std::vector<VideoPlayerState> { kVideoPlayerStatePaused });
    // The command is recorded although there is no web view to run it, so sentScripts() tells what
    // was asked for, not what a page carried out.
    EXPECT_EQ(player->sentScripts().back(), "player.pauseVideo();");
    // And without a delegate nothing fails.
    auto alone = std::make_shared<ZPVideoPlayerView>();
    // Both routes to the delegate are tried without one: a callback from the page, and the notice
    // pauseVideo gives by itself.
    alone->notifyDelegateOfVideoCallbackUrl("videoplayer://onError?data=150");
    alone->pauseVideo();
}

TEST(VideoPlayerNavigation, OnlyTheAddressesThePlayerNeedsLoad)
{
    std::vector<std::string> opened;
    // The opener is shared by the whole program, so the test puts in one that records addresses
    // and starts no browser.
    ui::setExternalURLOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    auto player = std::make_shared<ZPVideoPlayerView>();
    player->setOriginURL("https://origin.example/page");
    // The two flags give three outcomes: load in the player, refuse but hand to the outside
    // opener, or refuse and drop. Loading and opening outside never go together in these rows.
    struct Row {
        std::string url;
        bool loads;
        bool external;
    };
    // The embed address loads only with https and the www host; its near variants are opened
    // outside. The origin was set with the path /page, yet /anything loads on the same host, so
    // the path does not matter.
    const std::vector<Row> rows = {
        { "https://www.youtube.com/embed/dQw4w9WgXcQ?enablejsapi=1", true, false },
        { "http://youtube.com/embed/dQw4w9WgXcQ", false, true },
        { "https://youtube.com/embed/dQw4w9WgXcQ", false, true },
        { "https://ad.doubleclick.net/pagead/conversion/123", true, false },
        { "https://tpc.googlesyndication.com/sodar/abc.html", true, false },
        { "https://accounts.google.com/o/oauth2/auth?x=1", true, false },
        { "https://content.googleapis.com/static/proxy.html#x", true, false },
        { "https://origin.example/anything", true, false },
        { "https://elsewhere.example/page", false, true },
        // Another program's scheme: a script's navigation looks like a followed link.
        { "mailto:someone@example.com", false, false },
        { "otherapp://run?x=1", false, false },
        { "about:blank", true, false },
        { "file:///etc/passwd", false, false },
    };
    for (const auto& row : rows) {
        // Cleared for each row, so the count below belongs to this address alone.
        opened.clear();
        EXPECT_EQ(player->shouldStartLoadWithRequest(row.url, ui::NavigationType::LinkActivated, true), row.loads) << row.url;
        EXPECT_EQ(opened.size(), row.external ? 1u : 0u) << row.url;
    }
    opened.clear();
    // Another web address was opened outside in the rows above, when it came as a followed link.
    // Here the navigation type and the last argument differ, and it is just refused.
    EXPECT_FALSE(player->shouldStartLoadWithRequest("https://ads.example/frame", ui::NavigationType::Other, false));
    EXPECT_TRUE(opened.empty()) << "a frame navigating on its own opens nothing outside";
    // The address begins like the allowed embed page, so its 100000 further characters are what
    // must get it refused.
    EXPECT_FALSE(player->shouldStartLoadWithRequest("https://www.youtube.com/embed/" + std::string(100000, 'a'), ui::NavigationType::Other, true))
        << "a huge address is refused, not matched";
    // The recording opener refers to the local list by reference, so it has to be replaced before
    // that list goes out of scope.
    ui::setExternalURLOpener([](const std::string&) { return true; });
}

TEST(VideoPlayerScripts, CommandsAndQueriesDriveThePagesPlayer)
{
    // A stand-in page: the same placeholder and callbacks, with a scripted player.
    test::TemporaryFolder resources;
    // An output stream does not create missing folders, so the folder must exist before the page
    // is written.
    std::filesystem::create_directories(resources.file("Assets"));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the player reads it. The player fills %@ with its parameters, which is how
    // getVideoUrl can return the loaded identifier, and calls logs the setters for a later look.
    std::ofstream(resources.file("Assets/ZPVideoPlayerView-iframe-player.html"))
        << "<html><body><script>var calls = []; var parameters = %@;\n"
           "var player = { getPlaybackRate: function() { return 1.5; },\n"
           "  getAvailablePlaybackRates: function() { return [0.5, 1, 2]; },\n"
           "  getAvailableQualityLevels: function() { return ['hd720', 'medium']; },\n"
           "  getPlayerState: function() { return 1; }, getPlaybackQuality: function() { return 'large'; },\n"
           "  getDuration: function() { return 212.25; }, getPlaylist: function() { return 'not json'; },\n"
           "  getVideoUrl: function() { return 'https://www.youtube.com/watch?v=' + parameters.videoId; },\n"
           "  setPlaybackRate: function(r) { calls.push('rate ' + r); }, seekTo: function(s, a) { calls.push('seek ' + s + ' ' + a); } };\n"
           "window.location.href = 'videoplayer://onReady';</script></body></html>";
    const std::string previous = LocalizedBundle::resourcesPath();
    LocalizedBundle::setResourcesPath(resources.path().string());
    PlayerInWindow shown;
    auto& player = *shown.player;

    // Before a page: zero, unknown and nothing.
    float rate = -1;
    // Without a page the answer comes before the call returns. Starting from -1 shows that the
    // callback really ran and gave 0.
    player.playbackRate([&](float value) { rate = value; });
    EXPECT_EQ(rate, 0);
    // Starts as a present but empty list, so that finding nothing afterwards can only be the
    // callback's doing.
    std::optional<std::vector<VideoPlaybackQuality>> levels { std::vector<VideoPlaybackQuality> {} };
    player.availableQualityLevels([&](auto value) { levels = value; });
    EXPECT_FALSE(levels);

    ASSERT_TRUE(player.loadWithVideoId("dQw4w9WgXcQ"));
    // The load has to read its template before it returns, because the usual resources path is put
    // back right away for whatever runs next.
    LocalizedBundle::setResourcesPath(previous);
    // This goes the full way: the page's script navigates to the callback address, the player
    // intercepts it and the delegate is told. Queries must wait for it, as the page's player
    // object exists only from then on.
    ASSERT_TRUE(ui::test::runUntil([&] { return shown.delegate->events == std::vector<std::string> { "ready" }; }, 60))
        << "the page's videoplayer://onReady reaches the delegate";
    EXPECT_FALSE(shown.delegate->loading.lock() && shown.delegate->loading.lock()->superview()) << "ready takes the loading view away";

    player.setPlaybackRate(2);
    // The scripts are compared letter by letter, and numbers are not written alike: the rate has
    // six decimals, while the seek time is written as short as it can be.
    EXPECT_EQ(player.sentScripts().back(), "player.setPlaybackRate(2.000000);");
    player.seekToSeconds(1.5f, true);
    EXPECT_EQ(player.sentScripts().back(), "player.seekTo(1.5, true);");
    player.cuePlaylistByVideos({ "aaaaaaaaaaa", "bbbbbbbbbbb", "ccccccccccc" }, 1, 0, kVideoPlaybackQualityHD720);
    // Identifiers become a list of quoted strings, followed by the start index 1, the start time 0
    // and the quality as its text, not its number.
    EXPECT_EQ(player.sentScripts().back(), "player.cuePlaylist(['aaaaaaaaaaa', 'bbbbbbbbbbb', 'ccccccccccc'], 1, 0, 'hd720');");

    // The playlist starts out holding 1, so that it is empty later only if the callback cleared
    // it.
    std::optional<Value> rates, playlist { Value(1) };
    VideoPlayerState state = kVideoPlayerStateUnknown;
    VideoPlaybackQuality quality = kVideoPlaybackQualityUnknown;
    double length = 0;
    std::string videoUrl;
    int answered = 0;
    // Answers from a page arrive later, so each callback stores its value and then counts itself.
    // The callbacks write to locals by reference, and nothing is read until all eight have
    // answered.
    player.playbackRate([&](float value) { rate = value, ++answered; });
    player.availablePlaybackRates([&](std::optional<Value> value) { rates = value, ++answered; });
    player.availableQualityLevels([&](auto value) { levels = value, ++answered; });
    player.playerState([&](VideoPlayerState value) { state = value, ++answered; });
    player.playbackQuality([&](VideoPlaybackQuality value) { quality = value, ++answered; });
    player.duration([&](double value) { length = value, ++answered; });
    player.playlist([&](std::optional<Value> value) { playlist = value, ++answered; });
    player.videoUrl([&](std::string value) { videoUrl = value, ++answered; });
    ASSERT_TRUE(ui::test::runUntil([&] { return answered == 8; }));
    EXPECT_EQ(rate, 1.5f);
    ASSERT_TRUE(rates && rates->array());
    EXPECT_EQ(rates->array()->size(), 3u);
    // The page's texts are converted one by one and keep their order.
    EXPECT_EQ(levels, (std::vector<VideoPlaybackQuality> { kVideoPlaybackQualityHD720, kVideoPlaybackQualityMedium }));
    // The page answers with the number 1 and the text 'large'; both pass through the same meanings
    // as the tables tested above.
    EXPECT_EQ(state, kVideoPlayerStatePlaying);
    EXPECT_EQ(quality, kVideoPlaybackQualityLarge);
    EXPECT_EQ(length, 212.25);
    EXPECT_FALSE(playlist) << "an answer that is not JSON gives nothing";
    EXPECT_EQ(videoUrl, "https://www.youtube.com/watch?v=dQw4w9WgXcQ");

    std::string calls;
    player.webView()->evaluateJavaScript("calls.join('|')", [&](const std::string& text) { calls = text; });
    ASSERT_TRUE(ui::test::runUntil([&] { return !calls.empty(); }));
    // The page logs 2, not 2.000000, since JavaScript reads the literal as a number. The page's
    // player has no cuePlaylist, so that command leaves no entry, and the queries after it were
    // still answered.
    EXPECT_EQ(calls, "rate 2|seek 1.5 true");

    player.removeWebView();
    EXPECT_FALSE(player.webView());
}

} // namespace
