#pragma once
// The application's user defaults (the platform's own settings store, apart from the
// preferences file): a property list in the device's Preferences folder, written atomically
// on every change.

#include "platform/Value.h"

#include <mutex>
#include <optional>
#include <string>

namespace tessaline {

class UserDefaults {
public:
    static UserDefaults& standard();

    Value objectForKey(const std::string& key);
    void setObject(const std::string& key, Value value);
    void removeObjectForKey(const std::string& key);
    // Drops what was read so the next access reads the file again (the root may have changed).
    void reset();

private:
    void load();
    void save();
    std::mutex m_mutex;
    std::optional<Dictionary> m_values;
    std::string m_path;
};

} // namespace tessaline
