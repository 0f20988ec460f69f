#pragma once
// Named notifications with an object and a userInfo dictionary, delivered to block observers.

#include "platform/Value.h"

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaline {

struct Notification {
    std::string name;
    std::any object;
    Dictionary userInfo;

    // The object as a T, when it is one.
    template<typename T> const T* objectAs() const { return std::any_cast<T>(&object); }
};

using NotificationHandler = std::function<void(const Notification&)>;

class NotificationCenter {
public:
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    // Observes `name` (empty: every notification). `owner` groups observers for removal.
    Token addObserver(std::string name, const void* owner, NotificationHandler handler);
    Token addObserver(std::string name, NotificationHandler handler) { return addObserver(std::move(name), nullptr, std::move(handler)); }
    void removeObserver(Token token);
    void removeObserver(const void* owner);
    void removeObserver(const void* owner, const std::string& name);

    // Delivers on the calling thread before returning.
    void post(const std::string& name, std::any object = {}, Dictionary userInfo = {});
    void post(const Notification& notification);
    // Delivers later on the main queue.
    void postOnMain(Notification notification);
    // Delivers on the main queue and returns once every observer has run (at once on the main thread).
    void postOnMainAndWait(Notification notification);

private:
    struct Observer {
        Token token;
        std::string name;
        const void* owner;
        NotificationHandler handler;
        std::shared_ptr<bool> removed;
    };
    std::mutex m_mutex;
    std::vector<Observer> m_observers;
    Token m_nextToken = 1;
};

// Removes its observer when destroyed.
class ObserverToken {
public:
    ObserverToken() = default;
    explicit ObserverToken(NotificationCenter::Token token, NotificationCenter* center = &NotificationCenter::defaultCenter())
        : m_token(token), m_center(center) { }
    ObserverToken(ObserverToken&& other) noexcept { *this = std::move(other); }
    ObserverToken& operator=(ObserverToken&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_token = other.m_token;
            m_center = other.m_center;
            other.m_token = 0;
        }
        return *this;
    }
    ~ObserverToken() { reset(); }
    void reset()
    {
        if (m_token && m_center)
            m_center->removeObserver(m_token);
        m_token = 0;
    }

private:
    NotificationCenter::Token m_token = 0;
    NotificationCenter* m_center = nullptr;
};

} // namespace tessaline
