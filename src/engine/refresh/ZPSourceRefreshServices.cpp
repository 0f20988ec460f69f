/*
 * Keeps one process-wide set of callbacks behind a mutex, replaced whole and read as a copy.
 */
#include "engine/refresh/ZPSourceRefreshServices.h"

#include <mutex>

namespace tessaline {

namespace {
std::mutex& servicesMutex()
{
    // Built on first use, so static initialisers elsewhere may already call in.
    static std::mutex mutex;
    return mutex;
}
ZPSourceRefreshServices& installedServices()
{
    static ZPSourceRefreshServices services;
    return services;
}
} // namespace

void ZPSourceRefreshServices::setServices(ZPSourceRefreshServices services)
{
    std::lock_guard lock(servicesMutex());
    installedServices() = std::move(services);
}

ZPSourceRefreshServices ZPSourceRefreshServices::services()
{
    std::lock_guard lock(servicesMutex());
    // Copied before the lock is released, so callbacks run without it.
    return installedServices();
}

} // namespace tessaline
