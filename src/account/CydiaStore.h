#pragma once
// The Cydia store: where its web site is, how its purchases page names purchased packages, and
// the record of the user's session there (the packages' isPaidThroughCydia marks and the
// preference "cydiaStoreIsSignedIn", announced with "CydiaStoreSigninStatusDidChange").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaline {

inline constexpr const char* CydiaStoreSigninStatusDidChangeNotification = "CydiaStoreSigninStatusDidChange";
inline constexpr const char* kCydiaStoreIsSignedInKey = "cydiaStoreIsSignedIn";

namespace CydiaStore {

// The largest purchases page read, and how long reading it may take.
inline constexpr std::int64_t kMaximumPageLength = std::int64_t(2) << 20;
inline constexpr double kPageTimeout = 30;
// More links than any account holds; the rest of a page is ignored.
inline constexpr std::size_t kMaximumPurchases = 20000;

// The store's base address, ending in "/": the environment value TESSALINE_CYDIA_STORE_ORIGIN,
// else the preference "CydiaStoreOrigin", else the store's public https site. It is also the
// store's location in the stores list.
std::string location();
// The base address as the stores list shows it (scheme "http").
std::string displayAddress();
// The store's host with its port when the base names one.
std::string authority();
// The host alone (the web view's device headers go only to it).
std::string host();
// "http://" authority "/package/": the form of the purchases page's package links.
std::string packageLinkPrefix();

// The package identifiers the purchases page links to, in page order without repeats; links to
// anything else and identifiers that are no Debian package name are passed over.
std::vector<std::string> purchasedIdentifiersInPage(const std::string& page);

// Marks exactly `identifiers` (those in the database) as bought through the store, then, on the
// main queue, records the user as signed in and posts the notification with YES.
void recordSignedIn(std::vector<std::string> identifiers, std::function<void()> done = nullptr);
// Clears every mark, then, on the main queue, records the user as signed out and posts NO.
void recordSignedOut(std::function<void()> done = nullptr);
bool isSignedIn();

} // namespace CydiaStore
} // namespace tessaline
