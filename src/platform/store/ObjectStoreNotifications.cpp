// Change notifications: blocks registered on results, told on the main queue after a write.
#include "platform/store/ObjectStoreInternal.h"

namespace tessaline {

using namespace objectstore;

namespace objectstore {

// Registering a block queues one initial call on the main queue and, when the results have a
// store, lists the observer under its class name. A write then passes its changed class names to
// notifyObservers, which queues a call for each matching observer. The list holds weak references,
// so an observer lasts only while something else owns it.
struct Observer {
    ObjectResults results;
    std::function<void(const ObjectResults&, const ResultsChange&)> block;
};

void notifyObservers(ObjectStore::State& state, const std::set<std::string>& changed)
{
    std::vector<std::weak_ptr<Observer>> toNotify;
    {
        std::lock_guard observersLock(state.observersMutex);
        auto& observers = state.observers;
        for (auto it = observers.begin(); it != observers.end();) {
            // Dropped observers are swept here, whichever classes changed.
            if (it->second.expired()) {
                it = observers.erase(it);
                continue;
            }
            if (changed.count(it->first))
                toNotify.push_back(it->second);
            ++it;
        }
    }
    for (auto& weak : toNotify) {
        Dispatch::main().async([weak] {
            // The observer may have gone since the call was queued; locking it here also keeps it
            // alive while its block runs.
            if (auto strong = weak.lock()) {
                ResultsChange change;
                change.error = strong->results.error();
                strong->block(strong->results, change);
            }
        });
    }
}

} // namespace objectstore

NotificationToken ObjectResults::addNotificationBlock(std::function<void(const ObjectResults&, const ResultsChange&)> block) const
{
    auto observer = std::make_shared<Observer>();
    observer->results = *this;
    observer->block = std::move(block);
    if (m_store) {
        auto& state = *m_store->d;
        std::lock_guard lock(state.observersMutex);
        // Listed before the initial call is queued, so a write in between is not missed, though
        // its call may then come first.
        state.observers.emplace_back(m_className, observer);
    }
    std::weak_ptr<Observer> weak = observer;
    Dispatch::main().async([weak] {
        if (auto strong = weak.lock()) {
            ResultsChange change;
            change.initial = true;
            change.error = strong->results.error();
            strong->block(strong->results, change);
        }
    });
    return NotificationToken(observer);
}

} // namespace tessaline
