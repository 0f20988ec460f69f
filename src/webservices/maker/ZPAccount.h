#pragma once
// The user's account on the maker's web service. Its fields live in the keychain; a stored
// user name means the user is signed in. Signing in also brings the account's wishlist and
// followed developers into the database.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessaline {

class ZPKeychainBindings;

class ZPAccount {
public:
    static ZPAccount& instance();

    std::optional<std::string> returnUsername() const;
    std::optional<std::string> returnPassword() const;
    // The stored id's integer value; 0 when none is stored.
    std::int32_t returnUserID() const;
    std::optional<std::string> returnEmail() const;
    std::optional<std::string> returnAvatarURL() const;
    // Nothing deletes the key.
    void setUsername(const std::optional<std::string>& value);
    void setPassword(const std::optional<std::string>& value);
    void setUserID(const std::optional<std::string>& value);
    void setEmail(const std::optional<std::string>& value);
    void setAvatarURL(const std::optional<std::string>& value);

    // What `completion` gets when the service could not be reached at all (no network, a name
    // that does not resolve, a time-out): nothing was asked of the account.
    static constexpr const char* kUnreachableAnswer = "Tessaline could not reach the sign-in service. Check your network connection and try again.";
    // `completion` gets "Success" or a text to show, on a background queue. `synchronised`
    // (optional) runs once the account's wishlist and followed developers have been applied to
    // the database, or could not be retrieved.
    void performLogin(const std::string& username, const std::string& password, std::function<void(std::string)> completion,
        std::function<void()> synchronised = nullptr);
    void logout();

private:
    ZPAccount();
    ZPKeychainBindings& m_keychain;
};

} // namespace tessaline
