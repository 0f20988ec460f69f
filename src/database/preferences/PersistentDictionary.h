#pragma once
// A dictionary bound to a property-list file. Every change schedules a save 1.0 s later, so a
// burst of changes costs one write; saveToFile writes at once. Every write replaces the file
// atomically, so a crash in the middle of one never loses the file. Access from several
// threads is guarded.

#include "platform/Dispatch.h"
#include "platform/Value.h"

#include <memory>
#include <mutex>
#include <string>

namespace tessaline {

class PersistentDictionary {
public:
    static std::shared_ptr<PersistentDictionary> persistentDictionaryWithPath(const std::string& path);
    // Loads the file; a missing or unreadable file leaves the dictionary empty (nothing written).
    explicit PersistentDictionary(std::string persistentPath);
    virtual ~PersistentDictionary();
    PersistentDictionary(const PersistentDictionary&) = delete;
    PersistentDictionary& operator=(const PersistentDictionary&) = delete;

    // Reading, from memory. An absent key reads NO, 0 or a null value.
    Value objectForKey(const std::string& key) const;
    Value valueForKey(const std::string& key) const { return objectForKey(key); }
    Value valueForKeyPath(const std::string& keyPath) const;
    // The object itself when it is a string; "" otherwise.
    std::string stringForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    float floatForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    int intForKey(const std::string& key) const;
    unsigned unsignedIntForKey(const std::string& key) const;
    long integerForKey(const std::string& key) const;
    unsigned long unsignedIntegerForKey(const std::string& key) const;
    Dictionary dictionary() const;

    // Changing; each schedules a save. A null value removes the key.
    void setValue(const std::string& key, Value value);
    void setValueForKeyPath(const std::string& keyPath, Value value);
    void setObject(const std::string& key, Value value) { setValue(key, std::move(value)); }
    void setValuesForKeysWithDictionary(const Dictionary& values);
    void setNilValueForKey(const std::string& key) { setValue(key, Value()); }
    void setDictionary(Dictionary contents);

    void scheduleSave();
    void saveToFile();
    void reloadFromFile();
    bool writeToFile(const std::string& path, bool atomically = true);

    bool hasUnsavedChanges() const;
    const std::string& persistentPath() const { return m_path; }

private:
    struct State {
        mutable std::mutex mutex;
        // Held from taking the copy to the end of writing it, so overlapping saves reach the
        // file in the order of their copies and the last one written is the newest.
        std::mutex fileMutex;
        Dictionary dictionary;
        bool hasUnsavedChanges = false;
        bool unsavedChangesBlockedForInternalChanges = false;
        std::shared_ptr<Timer> saveTimer;
    };
    static void save(State& state, const std::string& path);

    std::string m_path;
    std::shared_ptr<State> m_state;
};

} // namespace tessaline
