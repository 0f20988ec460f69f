#pragma once
// The stand-in for the phone's keychain: generic-password items, one per (service, account),
// with add, update, copy and delete and the keychain's status codes. The Secret Service holds
// them when the session bus offers one; otherwise a file readable only by the user does
// (mode 0600 in a 0700 folder under $XDG_DATA_HOME/tessaline/keychain, replaced atomically).
// Values never reach a log.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline {

enum KeychainStatus : int {
    errSecSuccess = 0,
    errSecIO = -36,
    errSecParam = -50,
    errSecNotAvailable = -25291,
    errSecDuplicateItem = -25299,
    errSecItemNotFound = -25300,
};

class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;
    virtual int copy(const std::string& service, const std::string& account, std::string& value) = 0;
    virtual int add(const std::string& service, const std::string& account, const std::string& value) = 0;
    virtual int update(const std::string& service, const std::string& account, const std::string& value) = 0;
    virtual int remove(const std::string& service, const std::string& account) = 0;
};

class Keychain {
public:
    // The accessibility classes are kept for callers; on this platform every item is
    // available while the user's session runs.
    static constexpr const char* kSecAttrAccessibleWhenUnlocked = "ak";

    static int copy(const std::string& service, const std::string& account, std::string& value);
    static int add(const std::string& service, const std::string& account, const std::string& value);
    static int update(const std::string& service, const std::string& account, const std::string& value);
    static int remove(const std::string& service, const std::string& account);

    // The file store in `folder` (tests, and hosts without a Secret Service).
    static std::unique_ptr<KeychainBackend> fileBackend(std::string folder);
    static std::string defaultFileFolder();
    // Replaces the backend chosen at first use (tests inject doubles).
    static void setBackend(std::unique_ptr<KeychainBackend> backend);

private:
    static KeychainBackend& backend();
};

} // namespace tessaline
