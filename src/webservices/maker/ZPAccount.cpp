/*
 * Signs the user in to the maker's web service and keeps the resulting account in the keychain.
 * performLogin posts the name and password, sorts the answer into unreachable, refused or
 * complete, and stores fields only for a complete one. It then fetches the wishlist and, after
 * that answer, the followed developers; applyWishlist and applyFollowedDevelopers replace the
 * local marks in the database with them. The getters and setters go straight to m_keychain and
 * keep no copy in ZPAccount. logout clears the names listed in keys and leaves the database as it
 * is.
 */
#include "webservices/maker/ZPAccount.h"

#include "database/model/ZPRDeveloper.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPRPackages.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "webservices/keychain/ZPKeychainBindings.h"
#include "webservices/maker/ZPMakerService.h"
#include "webservices/maker/ZPSynchronisers.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace tessaline {

namespace {

// Each key that a setter below writes has to be listed here, or logout would leave its value
// behind.
const char* const keys[] = { "username", "password", "userID", "email", "avatarURL" };

std::string lowercased(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Makes the database's marks equal the account's list. Names are lowered and collected in a set,
// so "Dev" and "dev" count once and empty names drop out; an empty list leaves nobody followed.
void applyFollowedDevelopers(const std::vector<std::string>& pulled)
{
    std::set<std::string> names;
    for (const auto& name : pulled)
        if (!name.empty())
            names.insert(lowercased(name));
    auto store = ObjectStore::defaultStore();
    if (!store)
        return;
    auto failure = store->write([&](WriteTransaction& transaction) {
        // All marks are cleared before the listed names are set, so a developer no longer on the
        // account's list loses the mark here. Both steps are in one transaction, so the cleared
        // state between them is not left behind as a result.
        transaction.update(ZPRDeveloper::allObjects(), { { "isFollowed", Value(false) } });
        for (const auto& name : names) {
            auto existing = ZPRDeveloper::objectsWhere("name = %@", { Value(name) });
            if (existing.empty()) {
                ZPRDeveloper developer;
                developer.name = name;
                developer.isFollowed = true;
                transaction.add(developer);
            } else {
                transaction.update(existing, { { "isFollowed", Value(true) } });
            }
        }
    });
    if (failure)
        ZPLog("Error : %s", failure->localizedDescription.c_str());
}

void applyWishlist(const std::vector<std::string>& account)
{
    if (account == ZPRPackages::sharedPackages().arrayOfPackagesInWishlist())
        return;
    auto store = ObjectStore::defaultStore();
    if (!store)
        return;
    auto failure = store->write([&](WriteTransaction& transaction) {
        transaction.update(ZPRPackage::objectsWhere("isInWishlist = 1"), { { "isInWishlist", Value(false) } });
        // An identifier without a row in the database is passed over, not added, unlike a
        // developer's name above.
        for (const auto& identifier : account)
            if (ZPRPackage::objectForPrimaryKey(Value(identifier)))
                transaction.update(ZPRPackage::className(), Value(identifier), { { "isInWishlist", Value(true) } });
    });
    if (failure)
        ZPLog("Error : %s", failure->localizedDescription.c_str());
}

// The service's own words when it gives any, so the user sees why the sign-in failed.
std::string refusal(const std::string& body, const std::optional<Value>& answer, long status)
{
    if (answer && answer->isDictionary())
        for (const char* key : { "error", "message" })
            if ((*answer)[key].isString() && !(*answer)[key].string()->empty())
                return *(*answer)[key].string();
    // Plain text is shown only if it is shorter than 500 bytes and did not parse as JSON, which
    // keeps long error pages and raw data away from the user.
    if (!body.empty() && !answer && body.size() < 500)
        return body;
    // Reached when the body gave no usable text: a 600-byte page with status 503 gives "(HTTP
    // status 503)", while status 0, which means no response, falls through to the last sentence.
    if (status >= 300 || (status > 0 && status < 200))
        return "The sign-in failed (HTTP status " + std::to_string(status) + ").";
    return "The sign-in failed: the service gave an unexpected answer.";
}

} // namespace

ZPAccount& ZPAccount::instance()
{
    static ZPAccount account;
    return account;
}

ZPAccount::ZPAccount()
    : m_keychain(ZPKeychainBindings::sharedKeychainBindings())
{
}

std::optional<std::string> ZPAccount::returnUsername() const { return m_keychain.stringForKey("username"); }
std::optional<std::string> ZPAccount::returnPassword() const { return m_keychain.stringForKey("password"); }
std::optional<std::string> ZPAccount::returnEmail() const { return m_keychain.stringForKey("email"); }
std::optional<std::string> ZPAccount::returnAvatarURL() const { return m_keychain.stringForKey("avatarURL"); }

std::int32_t ZPAccount::returnUserID() const
{
    auto stored = m_keychain.stringForKey("userID");
    return stored ? std::int32_t(Value(*stored).integerValue()) : 0;
}

void ZPAccount::setUsername(const std::optional<std::string>& value) { m_keychain.setString(value, "username"); }
void ZPAccount::setPassword(const std::optional<std::string>& value) { m_keychain.setString(value, "password"); }
void ZPAccount::setUserID(const std::optional<std::string>& value) { m_keychain.setString(value, "userID"); }
void ZPAccount::setEmail(const std::optional<std::string>& value) { m_keychain.setString(value, "email"); }
void ZPAccount::setAvatarURL(const std::optional<std::string>& value) { m_keychain.setString(value, "avatarURL"); }

void ZPAccount::logout()
{
    for (const char* key : keys)
        m_keychain.removeObjectForKey(key);
}

void ZPAccount::performLogin(const std::string& username, const std::string& password, std::function<void(std::string)> completion,
    std::function<void()> synchronised)
{
    if (username.empty() || password.empty()) {
        completion("You have to fill in both username and password");
        return;
    }
    const std::string body = maker::joinedFields({ { "username", username }, { "password", password }, { "login", "Pelandrix" } });
    maker::post("login/login.php", body,
        [this, password, completion = std::move(completion), synchronised = std::move(synchronised)](
            std::string text, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            if (error) {
                ZPLog("Error : %s", error->localizedDescription.c_str());
                completion(kUnreachableAnswer);
                return;
            }
            // These refusals come as plain text, so they are looked for before the body is read as
            // JSON. The first must match exactly, the second may stand anywhere in the text.
            if (text == "Incorrect password. Please try again." || text.find("The requested user ") != std::string::npos) {
                completion(text);
                return;
            }
            const long status = response ? response->statusCode : 0;
            auto answer = maker::succeeded(response) ? maker::json(text, response, error) : std::nullopt;
            // Both name and id must be there and not empty before anything is stored; otherwise
            // half an answer would leave a stored user name, which counts as signed in.
            const bool complete = answer && answer->isDictionary() && maker::text(*answer, "username") && !maker::text(*answer, "username")->empty()
                && maker::text(*answer, "user_id") && !maker::text(*answer, "user_id")->empty();
            if (!complete) {
                ZPLog("Error : %s", "the sign-in answer is not an account");
                // The body is parsed again because answer is empty for a status that is not a
                // success, though such a body may still hold the error or message text that
                // refusal looks for.
                completion(refusal(text, Json::parse(text), status));
                return;
            }
            setUsername(maker::text(*answer, "username"));
            setUserID(maker::text(*answer, "user_id"));
            if (auto email = maker::text(*answer, "email"))
                setEmail(email);
            if (auto avatar = maker::webAddress(*answer, "avatar_url"))
                setAvatarURL(avatar);
            setPassword(password);

            ZPPackagesWishlist::sharedInstance().retrieveQuorvanAccountWishlist([synchronised](std::optional<std::vector<std::string>> wishlist) {
                // Without the account's list the local wishlist is kept as it is.
                if (wishlist)
                    applyWishlist(*wishlist);
                ZPFollowedDevelopers::sharedInstance().retrieveQuorvanAccountFollowedDevelopers([synchronised](std::optional<std::vector<std::string>> developers) {
                    if (developers)
                        applyFollowedDevelopers(*developers);
                    if (synchronised)
                        synchronised();
                });
            });
            // Does not wait for the two retrievals started above, so callers that need the new
            // lists in the database have to use synchronised.
            completion("Success");
        });
}

} // namespace tessaline
