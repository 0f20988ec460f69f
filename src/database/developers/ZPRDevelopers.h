#pragma once
// The developers the user follows, and the past searches. A follow change is pushed to the
// maker account by the pusher the web-service layer installs (this layer cannot reach it).

#include "platform/ZPError.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

class ZPRDevelopers {
public:
    std::vector<std::string> arrayOfFollowedDevelopers() const;
    bool isDeveloperFollowed(const std::string& name) const;
    // Runs on a background queue; `done` (tests) runs after the write and the push.
    void setDeveloper(const std::string& name, bool followed, std::function<void()> done = nullptr);
    // Counts the packages of each followed developer and announces new ones with
    // "NewPackageByFollowedDeveloper" on the main queue.
    void updateDevelopersCache();
    void resetFollowedDevelopers(std::function<void()> done = nullptr);

    // Pushes the followed developers to the account when one is signed in.
    static void setFollowedDevelopersPusher(std::function<void()> pusher);

    // The form in which a developer's name is stored and looked up: lower-cased, with no blank
    // at either end (a package's "Name <mail>" field, a directory's name and a typed name
    // name the same developer).
    static std::string storedName(std::string_view name);
};

class ZPRSearchHistories {
public:
    // Newest first.
    std::vector<std::string> arrayOfSearchHistory() const;
    // Keeps one search, stamped now, in a write transaction of its own; returns the store's failure.
    std::optional<ZPError> addSearch(const std::string& text);
};

} // namespace tessaline
