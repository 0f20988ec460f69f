/*
 * Works out the store's address, reads package identifiers out of its purchases page, and records
 * signing in or out. The address functions all start from origin(), which reads the settings again
 * on each call, so a changed preference counts from the next call. Recording has a fixed order:
 * the package marks are written on the default thread, then post() saves the preference and sends
 * the notification on the main thread.
 */
#include "account/CydiaStore.h"

#include "database/model/ZPRPackage.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/store/ObjectStore.h"

#include <cstdlib>
#include <set>
#include "database/packages/ZPRPackages.h"

namespace tessaline::CydiaStore {

namespace {
constexpr const char* kDefaultOrigin = "https://cydia.saurik.com";

// An empty environment value counts as unset, and the preference is read only then. An environment
// value that fails the check below leads straight to the default, not to the preference.
std::string origin()
{
    std::string value;
    if (const char* environment = std::getenv("TESSALINE_CYDIA_STORE_ORIGIN"); environment && *environment)
        value = environment;
    else if (auto preference = TessalinePersistentPreferences::sharedInstance().objectForKey("CydiaStoreOrigin").string(); preference && !preference->empty())
        value = *preference;
    // Only a plain web origin is taken; anything else falls back to the public store.
    if (!(value.starts_with("https://") || value.starts_with("http://")) || value.find_first_of(" \t\r\n?#") != std::string::npos)
        value = kDefaultOrigin;
    while (!value.empty() && value.back() == '/')
        value.pop_back();
    return value;
}

// Compares plain ASCII ranges, independent of the locale. An underscore, a slash or a percent sign
// makes an identifier invalid.
bool isPackageNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
}

// Where a link that starts at `begin` ends, as a link detector reads running text.
std::size_t linkEnd(const std::string& text, std::size_t begin)
{
    std::size_t end = begin;
    while (end < text.size()) {
        // Read as unsigned because a plain char may be negative, which would make bytes from 0x80
        // up pass for control characters. Those bytes end a link too, by the last test.
        const unsigned char c = static_cast<unsigned char>(text[end]);
        if (c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c >= 0x7f)
            break;
        ++end;
    }
    return end;
}

void post(bool signedIn, std::function<void()> done)
{
    performOnMainThread([signedIn, done = std::move(done)] {
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        // Stored and saved before the notification goes out, so an observer that calls
        // isSignedIn() already gets the new state. The done callback runs last.
        preferences.setValue(kCydiaStoreIsSignedInKey, Value(signedIn));
        preferences.saveToFile();
        NotificationCenter::defaultCenter().post(CydiaStoreSigninStatusDidChangeNotification, std::any(signedIn));
        if (done)
            done();
    });
}
} // namespace

std::string location()
{
    return origin() + "/";
}

std::string displayAddress()
{
    std::string address = location();
    if (address.starts_with("https://"))
        address = "http://" + address.substr(8);
    return address;
}

std::string authority()
{
    const std::string base = origin();
    const std::size_t start = base.find("://") + 3;
    std::string result = base.substr(start);
    if (const std::size_t slash = result.find('/'); slash != std::string::npos)
        result.resize(slash);
    return result;
}

std::string host()
{
    std::string result = authority();
    if (const std::size_t at = result.rfind('@'); at != std::string::npos)
        result = result.substr(at + 1);
    // A bracketed IPv6 address is handled before the colon search, which would cut into it. For
    // "[::1]:8080" the bracket is at 4, so 3 characters from 1 give "::1".
    if (!result.empty() && result.front() == '[')
        return result.substr(1, result.find(']') - 1);
    if (const std::size_t colon = result.rfind(':'); colon != std::string::npos)
        result.resize(colon);
    return result;
}

// The scheme is http even when the base address is https, because that is the form of the links on
// the page.
std::string packageLinkPrefix()
{
    return "http://" + authority() + "/package/";
}

std::vector<std::string> purchasedIdentifiersInPage(const std::string& page)
{
    const std::string prefix = packageLinkPrefix();
    std::vector<std::string> identifiers;
    std::set<std::string> seen;
    // The limit counts accepted identifiers, not links. After a link that is skipped early, the
    // search goes on one character further.
    for (std::size_t at = page.find(prefix); at != std::string::npos && identifiers.size() < kMaximumPurchases;
        at = page.find(prefix, at + 1)) {
        const std::size_t end = linkEnd(page, at);
        std::string link = page.substr(at, end - at);
        // The whole link without every occurrence of the prefix is the identifier.
        std::string identifier;
        // Joins the pieces between prefixes, so a link holding the prefix twice, followed by "a"
        // and then by "b", yields "ab".
        for (std::size_t from = 0;;) {
            const std::size_t next = link.find(prefix, from);
            identifier += link.substr(from, next == std::string::npos ? std::string::npos : next - from);
            if (next == std::string::npos)
                break;
            from = next + prefix.size();
        }
        while (!identifier.empty() && identifier.back() == '/')
            identifier.pop_back();
        if (identifier.empty() || identifier.size() > 255)
            continue;
        bool valid = true;
        for (char c : identifier)
            valid = valid && isPackageNameCharacter(c);
        // The set takes a copy and reports whether the identifier is new, so the string can still
        // be moved into the list, which keeps page order.
        if (valid && seen.insert(identifier).second)
            identifiers.push_back(std::move(identifier));
        // Set to the link's last character because the loop adds 1: the next search starts right
        // behind the link.
        at = end > at ? end - 1 : at;
    }
    return identifiers;
}

// The marks are skipped without a default store, and a database error is only logged; in both
// cases the user is still recorded as signed in and done is called.
void recordSignedIn(std::vector<std::string> identifiers, std::function<void()> done)
{
    performOnDefaultThread([identifiers = std::move(identifiers), done = std::move(done)]() mutable {
        if (auto store = ObjectStore::defaultStore()) {
            auto error = ZPRPackages::sharedPackages().setPaidThroughCydia(identifiers);
            if (error)
                ZPLog("error: %s", error->localizedDescription.c_str());
        }
        post(true, std::move(done));
    });
}

// Same order as signing in: marks first, then preference and notification, which follow even if
// clearing the marks failed.
void recordSignedOut(std::function<void()> done)
{
    performOnDefaultThread([done = std::move(done)]() mutable {
        if (auto store = ObjectStore::defaultStore()) {
            auto error = ZPRPackages::sharedPackages().clearPaidThroughCydia();
            if (error)
                ZPLog("error: %s", error->localizedDescription.c_str());
        }
        post(false, std::move(done));
    });
}

bool isSignedIn()
{
    return TessalinePersistentPreferences::sharedInstance().boolForKey(kCydiaStoreIsSignedInKey);
}

} // namespace tessaline::CydiaStore
