/*
 * Holds the process-wide factory behind a mutex and makes sessions through it. The factory is
 * copied under the lock and called after its release, so it may itself call make() or setFactory()
 * without deadlocking.
 */
#include "platform/WebAuthentication.h"

#include <mutex>

namespace tessaline {

namespace {
std::mutex& factoryMutex()
{
    static std::mutex mutex;
    return mutex;
}
WebAuthentication::Factory& factorySlot()
{
    static WebAuthentication::Factory factory;
    return factory;
}
} // namespace

std::shared_ptr<WebAuthentication> WebAuthentication::make(const std::string& url, const std::string& callbackURLScheme, Completion completion)
{
    Factory factory;
    {
        std::lock_guard lock(factoryMutex());
        factory = factorySlot();
    }
    return factory ? factory(url, callbackURLScheme, std::move(completion)) : nullptr;
}

void WebAuthentication::setFactory(Factory factory)
{
    std::lock_guard lock(factoryMutex());
    factorySlot() = std::move(factory);
}

} // namespace tessaline
