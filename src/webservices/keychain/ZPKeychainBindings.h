#pragma once
// Short strings kept in the keychain, one item per key, service = the application identifier:
// the payment-provider tokens and secrets ("<location>_token", "<location>_payment") and the
// maker account's fields. A buffer mirrors what this process read or wrote, so a value the
// keychain refused still reads back until the process ends.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tessaline {

class ZPKeychainBindings;

class ZPKeychainBindingsController {
public:
    static ZPKeychainBindingsController& sharedKeychainBindingsController();

    static std::string serviceName();

    std::optional<std::string> stringForKey(const std::string& key) const;
    bool storeString(const std::optional<std::string>& value, const std::string& key);
    bool storeString(const std::optional<std::string>& value, const std::string& key, const std::string& accessibleAttribute);

    // Paths "values.<key>" address keychain items.
    std::optional<std::string> valueForKeyPath(const std::string& path);
    void setValue(const std::optional<std::string>& value, const std::string& path);
    void setValue(const std::optional<std::string>& value, const std::string& path, const std::string& accessibleAttribute);

    std::map<std::string, std::string> values() const;
    ZPKeychainBindings& keychainBindings();

private:
    ZPKeychainBindingsController() = default;
    // The buffer is reached from the main thread and from background queues.
    mutable std::recursive_mutex m_mutex;
    std::map<std::string, std::string> m_valueBuffer;
};

class ZPKeychainBindings {
public:
    static ZPKeychainBindings& sharedKeychainBindings();

    std::optional<std::string> objectForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key) { return objectForKey(key); }
    // Nothing deletes the item.
    void setObject(const std::optional<std::string>& value, const std::string& key);
    void setString(const std::optional<std::string>& value, const std::string& key) { setObject(value, key); }
    void setObject(const std::optional<std::string>& value, const std::string& key, const std::string& accessibleAttribute);
    void setString(const std::optional<std::string>& value, const std::string& key, const std::string& accessibleAttribute)
    {
        setObject(value, key, accessibleAttribute);
    }
    void removeObjectForKey(const std::string& key) { setObject(std::nullopt, key); }

private:
    friend class ZPKeychainBindingsController;
    ZPKeychainBindings() = default;
};

} // namespace tessaline
