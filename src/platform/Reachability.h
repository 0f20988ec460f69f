#pragma once
// Whether the network can be reached and over which kind of link, from the host's network
// state: a default route over an interface that is up. Wired and wireless links count as
// WiFi; cellular modems (wwan*, ppp*) as WWAN.

#include "platform/Dispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

enum NetworkStatus { NotReachable = 0, ReachableViaWWAN = 1, ReachableViaWiFi = 2 };

class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    // The flag bits of the phone's reachability service.
    enum Flags : std::uint32_t {
        TransientConnection = 1 << 0,
        Reachable = 1 << 1,
        ConnectionRequired = 1 << 2,
        ConnectionOnTraffic = 1 << 3,
        InterventionRequired = 1 << 4,
        ConnectionOnDemand = 1 << 5,
        IsLocalAddress = 1 << 16,
        IsDirect = 1 << 17,
        IsWWAN = 1 << 18,
    };

    static std::shared_ptr<Reachability> reachabilityForInternetConnection();
    static std::shared_ptr<Reachability> reachabilityForLocalWiFi();
    static std::shared_ptr<Reachability> reachabilityWithHostname(const std::string& hostname);

    // Tests set the flags every object reads; nothing reads the host again.
    static void setTestFlags(std::optional<std::uint32_t> flags);

    bool reachableOnWWAN = true;
    std::function<void(Reachability&)> reachableBlock;
    std::function<void(Reachability&)> unreachableBlock;

    bool isReachableWithFlags(std::uint32_t flags) const;
    bool isReachable() const;
    bool isReachableViaWWAN() const;
    bool isReachableViaWiFi() const;
    bool connectionRequired() const;
    bool isConnectionRequired() const { return connectionRequired(); }
    bool isConnectionOnDemand() const;
    bool isInterventionRequired() const;

    NetworkStatus currentReachabilityStatus() const;
    std::string currentReachabilityString() const;
    std::uint32_t reachabilityFlags() const;
    std::string currentReachabilityFlags() const;
    std::string description() const;

    // Watches the flags (every 2 s) and reports changes; the system itself never starts it.
    bool startNotifier();
    void stopNotifier();
    ~Reachability();

private:
    enum class Target { Internet, LocalWiFi, Host };
    Reachability(Target target, std::string host) : m_target(target), m_host(std::move(host)) { }
    std::optional<std::uint32_t> readFlags() const;
    void reachabilityChanged(std::uint32_t flags);
    void poll();

    Target m_target;
    std::string m_host;
    std::shared_ptr<DispatchQueue> m_serialQueue;
    std::shared_ptr<std::atomic<bool>> m_running;
    std::uint32_t m_lastFlags = 0;
};

} // namespace tessaline
