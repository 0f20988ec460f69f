#pragma once
// Plays one video, or a playlist, of the video service inside the application: a web view
// loads a page built from the template resource "ZPVideoPlayerView-iframe-player" and a JSON
// parameter object, short scripts drive the page's `player`, and the page reports its events
// by navigating to "videoplayer://<event>?data=<value>". Other web addresses load only when they
// are among the few the embedded player needs; the rest go to the desktop's browser.
//
// The engine answers scripts later, on the main thread: queries take a completion, and the
// state, quality and time the page last reported are kept.

#include "platform/Value.h"
#include "platform/ui/Color.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

enum VideoPlayerState : int {
    kVideoPlayerStateUnstarted = 0,
    kVideoPlayerStateEnded = 1,
    kVideoPlayerStatePlaying = 2,
    kVideoPlayerStatePaused = 3,
    kVideoPlayerStateBuffering = 4,
    kVideoPlayerStateQueued = 5,
    kVideoPlayerStateUnknown = 6,
};

enum VideoPlaybackQuality : int {
    kVideoPlaybackQualitySmall = 0,
    kVideoPlaybackQualityMedium = 1,
    kVideoPlaybackQualityLarge = 2,
    kVideoPlaybackQualityHD720 = 3,
    kVideoPlaybackQualityHD1080 = 4,
    kVideoPlaybackQualityHighRes = 5,
    kVideoPlaybackQualityAuto = 6,
    kVideoPlaybackQualityUnknown = 8, // 7 is not used
};

enum VideoPlayerError : int {
    kVideoPlayerErrorInvalidParam = 0,
    kVideoPlayerErrorHTML5Error = 1,
    kVideoPlayerErrorVideoNotFound = 2,
    kVideoPlayerErrorNotEmbeddable = 3,
    kVideoPlayerErrorUnknown = 4,
};

class ZPVideoPlayerView;

// Every operation is optional: the defaults do nothing (or decline).
class ZPVideoPlayerViewDelegate {
public:
    virtual ~ZPVideoPlayerViewDelegate() = default;
    virtual void playerViewDidBecomeReady(ZPVideoPlayerView&) { }
    virtual void playerViewDidChangeToState(ZPVideoPlayerView&, VideoPlayerState) { }
    virtual void playerViewDidChangeToQuality(ZPVideoPlayerView&, VideoPlaybackQuality) { }
    virtual void playerViewReceivedError(ZPVideoPlayerView&, VideoPlayerError) { }
    virtual void playerViewDidPlayTime(ZPVideoPlayerView&, float) { }
    // Nothing: the web view keeps its own background.
    virtual std::optional<ui::Color> playerViewPreferredWebViewBackgroundColor(ZPVideoPlayerView&) { return std::nullopt; }
    // A view shown over the player until it is ready or fails; none by default.
    virtual std::shared_ptr<ui::View> playerViewPreferredInitialLoadingView(ZPVideoPlayerView&) { return nullptr; }
};

class ZPVideoPlayerView : public ui::View {
public:
    static constexpr const char* kTemplateName = "ZPVideoPlayerView-iframe-player";
    static constexpr const char* kCallbackScheme = "videoplayer";

    ZPVideoPlayerView();
    ~ZPVideoPlayerView() override;

    std::shared_ptr<ui::WebView> webView() const { return m_webView; }
    std::weak_ptr<ZPVideoPlayerViewDelegate> delegate;
    const std::string& originURL() const { return m_originURL; }
    void setOriginURL(const std::string& url) { m_originURL = url; }
    std::shared_ptr<ui::View> initialLoadingView() const { return m_initialLoadingView.lock(); }

    // --- Loading: true when the page was handed to the web view ---------------------------
    // A video identifier is exactly 11 characters of letters, digits, "_" and "-"; another
    // one is refused (false) before anything is loaded.
    bool loadWithVideoId(const std::string& videoId);
    bool loadWithVideoId(const std::string& videoId, const std::optional<Dictionary>& playerVars);
    bool loadWithPlaylistId(const std::string& playlistId);
    bool loadWithPlaylistId(const std::string& playlistId, const std::optional<Dictionary>& playerVars);
    bool loadWithPlayerParams(const std::optional<Dictionary>& params);
    // The page of the last successful load, and its parameter object (as JSON).
    const std::string& loadedPage() const { return m_loadedPage; }
    const std::string& loadedParameters() const { return m_loadedParameters; }

    // The identifier in a video page's link: the text after the first "watch?v=", ending at
    // "&", "#" or "?", when it is a valid identifier.
    static std::optional<std::string> videoIdFromLink(const std::string& link);
    static bool isValidVideoId(const std::string& videoId);

    // --- Commands -----------------------------------------------------------------------------
    void playVideo();
    void pauseVideo();
    void stopVideo();
    void seekToSeconds(float seconds, bool allowSeekAhead);
    void cueVideoById(const std::string& videoId, float startSeconds, VideoPlaybackQuality suggestedQuality);
    void cueVideoById(const std::string& videoId, float startSeconds, float endSeconds, VideoPlaybackQuality suggestedQuality);
    void loadVideoById(const std::string& videoId, float startSeconds, VideoPlaybackQuality suggestedQuality);
    void loadVideoById(const std::string& videoId, float startSeconds, float endSeconds, VideoPlaybackQuality suggestedQuality);
    void cueVideoByURL(const std::string& url, float startSeconds, VideoPlaybackQuality suggestedQuality);
    void cueVideoByURL(const std::string& url, float startSeconds, float endSeconds, VideoPlaybackQuality suggestedQuality);
    void loadVideoByURL(const std::string& url, float startSeconds, VideoPlaybackQuality suggestedQuality);
    void loadVideoByURL(const std::string& url, float startSeconds, float endSeconds, VideoPlaybackQuality suggestedQuality);
    void cuePlaylistByPlaylistId(const std::string& playlistId, int index, float startSeconds, VideoPlaybackQuality suggestedQuality);
    void cuePlaylistByVideos(const std::vector<std::string>& videoIds, int index, float startSeconds, VideoPlaybackQuality suggestedQuality);
    void loadPlaylistByPlaylistId(const std::string& playlistId, int index, float startSeconds, VideoPlaybackQuality suggestedQuality);
    void loadPlaylistByVideos(const std::vector<std::string>& videoIds, int index, float startSeconds, VideoPlaybackQuality suggestedQuality);
    void setPlaybackRate(float rate);
    void setLoop(bool loop);
    void setShuffle(bool shuffle);
    void setPlaybackQuality(VideoPlaybackQuality quality);
    void nextVideo();
    void previousVideo();
    void playVideoAt(int index);

    // --- Queries: answered later; before a page (or its player) exists, with 0, the unknown
    // value or nothing ------------------------------------------------------------------------
    void playbackRate(std::function<void(float)> completion);
    void availablePlaybackRates(std::function<void(std::optional<Value>)> completion);
    void videoLoadedFraction(std::function<void(float)> completion);
    void playerState(std::function<void(VideoPlayerState)> completion);
    void currentTime(std::function<void(float)> completion);
    void playbackQuality(std::function<void(VideoPlaybackQuality)> completion);
    void duration(std::function<void(double)> completion);
    void videoUrl(std::function<void(std::string)> completion);
    void videoEmbedCode(std::function<void(std::string)> completion);
    void playlist(std::function<void(std::optional<Value>)> completion);
    void playlistIndex(std::function<void(int)> completion);
    void availableQualityLevels(std::function<void(std::optional<std::vector<VideoPlaybackQuality>>)> completion);

    // What the page last reported.
    VideoPlayerState lastPlayerState() const { return m_lastState; }
    VideoPlaybackQuality lastPlaybackQuality() const { return m_lastQuality; }
    float lastPlayTime() const { return m_lastTime; }

    void removeWebView();

    // --- The tables -----------------------------------------------------------------------------
    static VideoPlaybackQuality playbackQualityForString(const std::string& text);
    static std::string stringForPlaybackQuality(int quality);
    static VideoPlayerState playerStateForString(const std::string& text);
    static std::string stringForPlayerState(int state);
    static VideoPlayerError playerErrorForString(const std::string& text);
    // The folder "Assets.bundle" inside the application's resources.
    static std::string frameworkBundle();

    // --- The web view's questions (exposed for tests) ---------------------------------------
    // Whether a navigation loads; a callback URL is handled here and does not.
    bool shouldStartLoadWithRequest(const std::string& url, ui::NavigationType navigationType = ui::NavigationType::Other, bool isMainFrame = true);
    void notifyDelegateOfVideoCallbackUrl(const std::string& url);
    void didFailLoad();
    // Every script sent to the page, oldest first (the page may not have answered yet).
    const std::vector<std::string>& sentScripts() const { return m_sentScripts; }
    // The events of every callback URL handled, lower-cased, oldest first.
    const std::vector<std::string>& receivedCallbacks() const { return m_receivedCallbacks; }

private:
    std::shared_ptr<ui::WebView> makeWebView();
    void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> completion = nullptr);
    void removeInitialLoadingView();
    std::shared_ptr<ZPVideoPlayerViewDelegate> lockedDelegate() const { return delegate.lock(); }

    std::shared_ptr<ui::WebView> m_webView;
    std::string m_originURL;
    std::weak_ptr<ui::View> m_initialLoadingView;
    std::string m_loadedPage;
    std::string m_loadedParameters;
    std::vector<std::string> m_sentScripts;
    std::vector<std::string> m_receivedCallbacks;
    VideoPlayerState m_lastState = kVideoPlayerStateUnknown;
    VideoPlaybackQuality m_lastQuality = kVideoPlaybackQualityUnknown;
    float m_lastTime = 0;
    // Alive while this view is; scripts answered after it went reach no one.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tessaline
