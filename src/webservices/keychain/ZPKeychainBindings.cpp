/*
 * Reads and writes short strings in the keychain and remembers them in memory. ZPKeychainBindings
 * is a thin front: its calls put "values." before the key and go to the one
 * ZPKeychainBindingsController, which takes the prefix off again, works on the keychain item and
 * updates m_valueBuffer under m_mutex. On reading, the keychain's value wins and the buffer
 * answers only when the keychain gives none. Calling the controller's own storeString or
 * stringForKey bypasses the buffer.
 */
#include "webservices/keychain/ZPKeychainBindings.h"

#include "platform/Keychain.h"
#include "platform/Log.h"

namespace tessaline {

namespace {
constexpr const char* kValuesPrefix = "values.";

// "values.email" gives "email". A path without the prefix gives nullopt, on which valueForKeyPath
// returns nothing and setValue does nothing.
std::optional<std::string> keyOfPath(const std::string& path)
{
    if (path.rfind(kValuesPrefix, 0) != 0)
        return std::nullopt;
    return path.substr(std::char_traits<char>::length(kValuesPrefix));
}
} // namespace

ZPKeychainBindingsController& ZPKeychainBindingsController::sharedKeychainBindingsController()
{
    // Allocated and not deleted, so the controller and its mutex still exist for code that runs
    // while static objects are destroyed at exit.
    static ZPKeychainBindingsController* controller = new ZPKeychainBindingsController;
    return *controller;
}

std::string ZPKeychainBindingsController::serviceName()
{
    return "me.quorvan.tessaline";
}

ZPKeychainBindings& ZPKeychainBindingsController::keychainBindings()
{
    static ZPKeychainBindings* bindings = new ZPKeychainBindings;
    return *bindings;
}

std::optional<std::string> ZPKeychainBindingsController::stringForKey(const std::string& key) const
{
    std::string value;
    if (Keychain::copy(serviceName(), key, value) != errSecSuccess)
        return std::nullopt;
    return value;
}

bool ZPKeychainBindingsController::storeString(const std::optional<std::string>& value, const std::string& key)
{
    return storeString(value, key, Keychain::kSecAttrAccessibleWhenUnlocked);
}

bool ZPKeychainBindingsController::storeString(const std::optional<std::string>& value, const std::string& key, const std::string&)
{
    int status;
    // The absence of a value deletes the item; an empty string is a value and is stored. Otherwise
    // the look-up picks update or add, because the keychain refuses to add a key it already holds
    // and to update one it lacks.
    if (!value) {
        status = Keychain::remove(serviceName(), key);
        if (status != errSecSuccess)
            ZPLog("Could not store(Delete) string. Error was:%i", status);
    } else if (stringForKey(key)) {
        status = Keychain::update(serviceName(), key, *value);
        if (status != errSecSuccess)
            ZPLog("Could not store(Update) string. Error was:%i", status);
    } else {
        status = Keychain::add(serviceName(), key, *value);
        if (status != errSecSuccess)
            ZPLog("Could not store(Add) string. Error was:%i", status);
    }
    return status == errSecSuccess;
}

std::optional<std::string> ZPKeychainBindingsController::valueForKeyPath(const std::string& path)
{
    auto key = keyOfPath(path);
    if (!key)
        return std::nullopt;
    const auto stored = stringForKey(*key);
    std::lock_guard lock(m_mutex);
    if (stored)
        m_valueBuffer[*key] = *stored;
    // With "a" in the buffer and "b" in the keychain, the buffer becomes "b" and "b" is returned;
    // with no item in the keychain, "a" is returned.
    auto it = m_valueBuffer.find(*key);
    if (it == m_valueBuffer.end())
        return std::nullopt;
    return it->second;
}

void ZPKeychainBindingsController::setValue(const std::optional<std::string>& value, const std::string& path)
{
    setValue(value, path, Keychain::kSecAttrAccessibleWhenUnlocked);
}

void ZPKeychainBindingsController::setValue(const std::optional<std::string>& value, const std::string& path, const std::string& accessibleAttribute)
{
    auto key = keyOfPath(path);
    if (!key)
        return;
    // Held over the comparison, the write and the buffer change, so two setValue calls cannot mix
    // and leave the buffer with one value and the keychain with the other.
    std::lock_guard lock(m_mutex);
    const auto current = stringForKey(*key);
    // The same value is not written again.
    if (!current || !value || *current != *value)
        storeString(value, *key, accessibleAttribute);
    if (value)
        m_valueBuffer[*key] = *value;
    else
        m_valueBuffer.erase(*key);
}

std::map<std::string, std::string> ZPKeychainBindingsController::values() const
{
    std::lock_guard lock(m_mutex);
    return m_valueBuffer;
}

ZPKeychainBindings& ZPKeychainBindings::sharedKeychainBindings()
{
    return ZPKeychainBindingsController::sharedKeychainBindingsController().keychainBindings();
}

std::optional<std::string> ZPKeychainBindings::objectForKey(const std::string& key)
{
    return ZPKeychainBindingsController::sharedKeychainBindingsController().valueForKeyPath(kValuesPrefix + key);
}

void ZPKeychainBindings::setObject(const std::optional<std::string>& value, const std::string& key)
{
    ZPKeychainBindingsController::sharedKeychainBindingsController().setValue(value, kValuesPrefix + key);
}

void ZPKeychainBindings::setObject(const std::optional<std::string>& value, const std::string& key, const std::string& accessibleAttribute)
{
    ZPKeychainBindingsController::sharedKeychainBindingsController().setValue(value, kValuesPrefix + key, accessibleAttribute);
}

} // namespace tessaline
