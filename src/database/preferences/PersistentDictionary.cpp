/*
 * Holds a dictionary in memory, loaded once at construction, and writes it back to its file after
 * changes. Setters change it under the state's mutex, release that, then call scheduleSave, which
 * restarts a one-shot timer; the timer ends in save, as saveToFile does. The mutex is not
 * recursive, so no method may call another locking one while holding it. Where both locks are
 * needed, fileMutex comes before mutex, and the disk is written with only fileMutex held, so
 * readers need not wait for it.
 */
#include "database/preferences/PersistentDictionary.h"

#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/Strings.h"

namespace tessaline {

namespace {
constexpr double kSaveDelay = 1.0;

Dictionary loadDictionary(const std::string& path)
{
    // A file whose root is not a dictionary, an array for example, also loads as empty.
    auto stored = PropertyList::readFile(path);
    if (stored && stored->dictionary())
        return *stored->dictionary();
    return {};
}

} // namespace

std::shared_ptr<PersistentDictionary> PersistentDictionary::persistentDictionaryWithPath(const std::string& path)
{
    return std::make_shared<PersistentDictionary>(path);
}

PersistentDictionary::PersistentDictionary(std::string persistentPath)
    : m_path(std::move(persistentPath))
    , m_state(std::make_shared<State>())
{
    m_state->dictionary = loadDictionary(m_path);
}

// Cancels a pending save without performing it: changes still waiting for the timer reach the file
// only if saveToFile runs first.
PersistentDictionary::~PersistentDictionary()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->saveTimer)
        m_state->saveTimer->invalidate();
}

Value PersistentDictionary::objectForKey(const std::string& key) const
{
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->dictionary.find(key);
    return it == m_state->dictionary.end() ? Value() : it->second;
}

Value PersistentDictionary::valueForKeyPath(const std::string& keyPath) const
{
    std::lock_guard lock(m_state->mutex);
    const Value* current = nullptr;
    // The walk follows pointers into this local copy, and the result is copied out before root
    // goes away. An empty step is looked up like any other key.
    Value root(m_state->dictionary);
    current = &root;
    for (const auto& key : componentsSeparatedBy(keyPath, '.'))
        current = &(*current)[key];
    return *current;
}

std::string PersistentDictionary::stringForKey(const std::string& key) const
{
    const Value value = objectForKey(key);
    return value.string() ? *value.string() : std::string();
}

bool PersistentDictionary::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }
float PersistentDictionary::floatForKey(const std::string& key) const { return static_cast<float>(objectForKey(key).doubleValue()); }
double PersistentDictionary::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }
int PersistentDictionary::intForKey(const std::string& key) const { return static_cast<int>(objectForKey(key).integerValue()); }
unsigned PersistentDictionary::unsignedIntForKey(const std::string& key) const { return static_cast<unsigned>(objectForKey(key).integerValue()); }
long PersistentDictionary::integerForKey(const std::string& key) const { return static_cast<long>(objectForKey(key).integerValue()); }
unsigned long PersistentDictionary::unsignedIntegerForKey(const std::string& key) const { return static_cast<unsigned long>(objectForKey(key).integerValue()); }

Dictionary PersistentDictionary::dictionary() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->dictionary;
}

void PersistentDictionary::setValue(const std::string& key, Value value)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (value.isNull())
            m_state->dictionary.erase(key);
        else
            m_state->dictionary[key] = std::move(value);
    }
    // Called after the block because scheduleSave locks the same mutex; inside it the thread would
    // deadlock.
    scheduleSave();
}

void PersistentDictionary::setValueForKeyPath(const std::string& keyPath, Value value)
{
    {
        std::lock_guard lock(m_state->mutex);
        const auto keys = componentsSeparatedBy(keyPath, '.');
        // Moved out rather than copied, so the state holds no usable contents until root is moved
        // back below; the lock hides that from readers.
        Value root(std::move(m_state->dictionary));
        Value* current = &root;
        for (size_t i = 0; i + 1 < keys.size(); ++i) {
            Value& next = (*current)[keys[i]];
            // A missing or non-dictionary step is replaced by an empty dictionary. Setting "a.b"
            // to 5 while a holds 1 drops the 1 and leaves a = { b: 5 }; removing "a.b" where a is
            // absent leaves an empty a.
            if (!next.isDictionary())
                next = Value(Dictionary {});
            current = &next;
        }
        if (value.isNull()) {
            if (auto* dictionary = current->dictionary())
                dictionary->erase(keys.back());
        } else {
            (*current)[keys.back()] = std::move(value);
        }
        m_state->dictionary = std::move(*root.dictionary());
    }
    scheduleSave();
}

void PersistentDictionary::setValuesForKeysWithDictionary(const Dictionary& values)
{
    {
        // One lock spans the loop, so readers see all of the batch or none of it, and one save is
        // scheduled. Keys not named in values stay as they are.
        std::lock_guard lock(m_state->mutex);
        for (const auto& [key, value] : values) {
            if (value.isNull())
                m_state->dictionary.erase(key);
            else
                m_state->dictionary[key] = value;
        }
    }
    scheduleSave();
}

void PersistentDictionary::setDictionary(Dictionary contents)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->dictionary = std::move(contents);
    }
    scheduleSave();
}

void PersistentDictionary::scheduleSave()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->unsavedChangesBlockedForInternalChanges)
        return;
    m_state->hasUnsavedChanges = true;
    // A change pushes the save back by the full delay: changes at 0 s and 0.6 s give one write at
    // about 1.6 s.
    if (m_state->saveTimer && m_state->saveTimer->isValid())
        m_state->saveTimer->invalidate();
    // The timer runs on the main queue whatever the calling thread; it holds the state weakly,
    // so a dictionary that goes away first is simply not saved by it.
    std::weak_ptr<State> weak = m_state;
    // Copied because the callback can outlive this object and so must not read m_path.
    const std::string path = m_path;
    m_state->saveTimer = Timer::scheduledTimer(kSaveDelay, false, [weak, path](Timer&) {
        auto state = weak.lock();
        if (!state)
            return;
        // Read in its own short lock, released before save locks the mutex again. The flag is
        // already false when another save got there first.
        bool dirty;
        {
            std::lock_guard lock(state->mutex);
            dirty = state->hasUnsavedChanges;
        }
        if (dirty)
            save(*state, path);
    });
}

void PersistentDictionary::save(State& state, const std::string& path)
{
    std::lock_guard fileLock(state.fileMutex);
    Dictionary snapshot;
    {
        std::lock_guard lock(state.mutex);
        if (state.saveTimer) {
            state.saveTimer->invalidate();
            state.saveTimer.reset();
        }
        // Cleared together with the copy, before the write: a change made while the file is being
        // written sets it again and starts its own timer.
        state.hasUnsavedChanges = false;
        snapshot = state.dictionary;
    }
    // A failed write is not reported to callers; memory stays authoritative until the next save.
    if (auto error = PropertyList::writeFile(path, Value(std::move(snapshot))))
        ZPLog("Cannot save %s: %s", path.c_str(), error->localizedDescription.c_str());
}

void PersistentDictionary::saveToFile()
{
    save(*m_state, m_path);
}

void PersistentDictionary::reloadFromFile()
{
    // Read before locking, so the disk access does not hold up readers.
    Dictionary contents = loadDictionary(m_path);
    std::lock_guard lock(m_state->mutex);
    m_state->unsavedChangesBlockedForInternalChanges = true;
    m_state->dictionary = std::move(contents);
    m_state->unsavedChangesBlockedForInternalChanges = false;
}

// True when the write succeeded; unlike in save, a failure is not logged here but left to the
// caller.
bool PersistentDictionary::writeToFile(const std::string& path, bool /*atomically*/)
{
    std::lock_guard fileLock(m_state->fileMutex);
    Dictionary snapshot;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->hasUnsavedChanges = false;
        snapshot = m_state->dictionary;
    }
    // Always atomic: a non-atomic write could leave a truncated file behind.
    return !PropertyList::writeFile(path, Value(std::move(snapshot)));
}

bool PersistentDictionary::hasUnsavedChanges() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->hasUnsavedChanges;
}

} // namespace tessaline
