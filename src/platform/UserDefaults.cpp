/*
 * Keeps the settings as one in-memory dictionary that mirrors a property list on disk. The
 * accessors take the mutex and call load() first, which reads the file when nothing is cached or
 * the path has changed. A change is then written back by save() before the lock is released.
 */
#include "platform/UserDefaults.h"

#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"

namespace tessaline {

UserDefaults& UserDefaults::standard()
{
    static UserDefaults* defaults = new UserDefaults;
    return *defaults;
}

// The caller holds m_mutex, as for save(). An unreadable file, or one whose top level is no
// dictionary, gives an empty dictionary, so m_values is set afterwards.
void UserDefaults::load()
{
    const std::string path = DeviceRoot::preferencesPath("me.quorvan.tessaline.plist");
    if (m_values && m_path == path)
        return;
    m_path = path;
    auto stored = PropertyList::readFile(path);
    m_values = (stored && stored->dictionary()) ? *stored->dictionary() : Dictionary {};
}

void UserDefaults::save()
{
    FileSystem::createDirectories(FileSystem::deletingLastPathComponent(m_path));
    if (auto error = PropertyList::writeFile(m_path, Value(*m_values)))
        ZPLog("Cannot save the user defaults: %s", error->localizedDescription.c_str());
}

Value UserDefaults::objectForKey(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    load();
    auto it = m_values->find(key);
    return it == m_values->end() ? Value() : it->second;
}

void UserDefaults::setObject(const std::string& key, Value value)
{
    std::lock_guard lock(m_mutex);
    load();
    (*m_values)[key] = std::move(value);
    save();
}

void UserDefaults::removeObjectForKey(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    load();
    if (m_values->erase(key))
        save();
}

void UserDefaults::reset()
{
    std::lock_guard lock(m_mutex);
    m_values.reset();
}

} // namespace tessaline
