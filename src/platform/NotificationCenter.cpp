/*
 * Keeps a mutex-guarded list of observers and calls those that match a posted notification's name.
 * A post first copies the matching handlers, each with a removal flag shared with its list entry,
 * then runs them unlocked in the order they were added. Removing an observer sets that flag before
 * the entry is erased, so a post already under way can see it. The main-queue variants change
 * where and when the same post runs.
 */
#include "platform/NotificationCenter.h"

#include "platform/Dispatch.h"

#include <algorithm>

namespace tessaline {

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Allocated and never deleted, so objects destroyed at program exit can still remove their
    // observers.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* owner, NotificationHandler handler)
{
    std::lock_guard lock(m_mutex);
    const Token token = m_nextToken++;
    m_observers.push_back({ token, std::move(name), owner, std::move(handler), std::make_shared<bool>(false) });
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observers, [&](Observer& observer) {
        if (observer.token != token)
            return false;
        *observer.removed = true;
        return true;
    });
}

void NotificationCenter::removeObserver(const void* owner)
{
    // Observers added without an owner store null; without this check a null owner would remove
    // them all.
    if (!owner)
        return;
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observers, [&](Observer& observer) {
        if (observer.owner != owner)
            return false;
        *observer.removed = true;
        return true;
    });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observers, [&](Observer& observer) {
        if (observer.owner != owner || observer.name != name)
            return false;
        *observer.removed = true;
        return true;
    });
}

void NotificationCenter::post(const std::string& name, std::any object, Dictionary userInfo)
{
    post(Notification { name, std::move(object), std::move(userInfo) });
}

void NotificationCenter::post(const Notification& notification)
{
    // Handlers run without the lock, so they may add or remove observers; one removed by an
    // earlier handler of this same post is skipped.
    std::vector<std::pair<NotificationHandler, std::shared_ptr<bool>>> targets;
    {
        // An observer added while the handlers run is not in this copy and first hears the next
        // post.
        std::lock_guard lock(m_mutex);
        for (auto& observer : m_observers) {
            if (observer.name.empty() || observer.name == notification.name)
                targets.emplace_back(observer.handler, observer.removed);
        }
    }
    for (auto& [handler, removed] : targets) {
        bool skip;
        {
            std::lock_guard lock(m_mutex);
            skip = *removed;
        }
        if (!skip)
            handler(notification);
    }
}

void NotificationCenter::postOnMain(Notification notification)
{
    // The block captures this, so the center must outlive the queued delivery.
    Dispatch::main().async([this, notification = std::move(notification)] { post(notification); });
}

void NotificationCenter::postOnMainAndWait(Notification notification)
{
    // Capturing by reference holds because sync returns after the block has run.
    Dispatch::main().sync([&] { post(notification); });
}

} // namespace tessaline
