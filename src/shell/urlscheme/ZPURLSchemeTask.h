#pragma once
// The one URL-scheme task of the process: acts on a "tessaline" link by its host ("add", "url",
// "show", "developer"). A link is input from any other program or web page: what it names is
// decoded, checked and only ever becomes an http(s) source location, a package identifier looked
// up in the store, or a developer name searched; a link that does not parse does nothing.

#include "platform/NotificationCenter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline {

namespace ui {
class ViewController;
}

class ZPURLSchemeTask {
public:
    static ZPURLSchemeTask& instance();

    void setURL(const std::string& url);
    std::string url() const;
    // The host of the stored link ("add" for "tessaline://add/repo=..."); empty when the link is
    // not one of the "tessaline" scheme.
    std::string host() const;
    std::string bundleID() const;
    void setBundleID(const std::string& identifier);

    // Handles the stored link; on the main thread.
    void doQueuedSchemeTask();

    // Opens the stored source's screen.
    void repoAlreadyAdded(const std::string& location);
    // Asks whether to add the source.
    void addRepoAlert(const std::string& location);
    // Opens the package, or first asks to add its source when `addSource`.
    void showPackageAlert(const std::string& name, const std::string& identifier, const std::string& location, bool addSource);
    // Opens the developer's profile, or the search tab with the name when none is found.
    void showDeveloper(const std::string& name);
    void addSourceWithURL(const std::string& location);

    // The decoded value of `key` in the link's "&"-separated pieces; nothing when the key is
    // absent or a piece does not decode. "+" stands for a space when `plusIsSpace`.
    static std::optional<std::string> parseComponents(const std::string& url, const std::string& key, bool plusIsSpace);
    // "%XX" and, when asked, "+" decoded; nothing for a "%" without two hexadecimal digits, a
    // control character or a result that is not UTF-8.
    static std::optional<std::string> decodedComponent(const std::string& text, bool plusIsSpace);
    // The source location a link names, "https://" put in front when it has no http(s) scheme;
    // nothing when the result is not an acceptable source location.
    static std::optional<std::string> sourceLocationFromLink(const std::string& value);

    // What the last link opened (tests look at them).
    std::shared_ptr<ui::ViewController> packageDetailsViewController() const;
    std::shared_ptr<ui::ViewController> sourceViewController() const;
    // A package link waits for its source's first refresh.
    bool isWaitingForSource() const;
    std::string awaitedSourceLocation() const;
    // Forgets the stored link and any wait (tests).
    void reset();

private:
    ZPURLSchemeTask() = default;
    void openPackage(const std::string& identifier);
    void waitForSource(const std::string& location, const std::string& identifier);
    void stopWaiting();
    void sourceRefreshed(const Notification& notification);

    mutable std::mutex m_mutex;
    std::string m_url;
    std::string m_bundleID;
    std::string m_awaitedLocation;
    ObserverToken m_sourceObserver;
    std::shared_ptr<ui::ViewController> m_packageDetailsViewController;
    std::shared_ptr<ui::ViewController> m_sourceViewController;
};

} // namespace tessaline
