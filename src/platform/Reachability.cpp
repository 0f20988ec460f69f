/*
 * Derives reachability flags from the default routes in /proc and the interface states in /sys,
 * then answers the public questions by testing bits of that word. Queries go through readFlags and
 * read the host afresh unless a test override is set, so two calls in a row may differ. The
 * notifier is a chain of delayed jobs on a serial queue: each run compares fresh flags with the
 * last ones seen, reports a difference and schedules the next run. A shared stop flag and a weak
 * reference end the chain.
 */
#include "platform/Reachability.h"

#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/NotificationCenter.h"

#include <cstdio>
#include <mutex>
#include <sstream>

namespace tessaline {

namespace {
std::mutex& overrideMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to shared state, so hold overrideMutex for as long as it is in use.
std::optional<std::uint32_t>& testFlags()
{
    static std::optional<std::uint32_t> flags;
    return flags;
}

bool interfaceIsUp(const std::string& name)
{
    const std::string base = "/sys/class/net/" + name;
    // The file's text ends in a newline, so the state is compared by prefix below. An interface
    // without the file counts as down.
    auto state = FileSystem::readFile(base + "/operstate");
    if (!state)
        return false;
    // "unknown" is what many virtual and point-to-point links report while they carry traffic.
    return state->rfind("up", 0) == 0 || state->rfind("unknown", 0) == 0;
}

bool isCellular(const std::string& name)
{
    return name.rfind("wwan", 0) == 0 || name.rfind("ppp", 0) == 0 || name.rfind("rmnet", 0) == 0;
}

// Interfaces that carry a default route, IPv4 then IPv6.
std::vector<std::string> defaultRouteInterfaces()
{
    std::vector<std::string> names;
    if (auto routes = FileSystem::readFile("/proc/net/route")) {
        std::istringstream lines(*routes);
        std::string line;
        std::getline(lines, line); // header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string name, destination, gateway, flags, refcnt, use, metric, mask;
            fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask;
            if (destination == "00000000" && mask == "00000000")
                names.push_back(name);
        }
    }
    if (auto routes = FileSystem::readFile("/proc/net/ipv6_route")) {
        std::istringstream lines(*routes);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string destination, prefix, source, sourcePrefix, nextHop, metric, refcnt, use, flags, name;
            fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refcnt >> use >> flags >> name;
            // The prefix length is hexadecimal here. A ::/0 entry on the loopback interface leads
            // nowhere outside the host, so it is left out.
            if (prefix == "00" && destination == std::string(32, '0') && name != "lo")
                names.push_back(name);
        }
    }
    return names;
}
} // namespace

// An empty value goes back to reading the host. A running notifier picks the change up at its next
// poll.
void Reachability::setTestFlags(std::optional<std::uint32_t> flags)
{
    std::lock_guard lock(overrideMutex());
    testFlags() = flags;
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection()
{
    // std::make_shared cannot reach the private constructor. Shared ownership is required because
    // poll and reachabilityChanged use weak_from_this and shared_from_this.
    return std::shared_ptr<Reachability>(new Reachability(Target::Internet, {}));
}

std::shared_ptr<Reachability> Reachability::reachabilityForLocalWiFi()
{
    return std::shared_ptr<Reachability>(new Reachability(Target::LocalWiFi, {}));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostname(const std::string& hostname)
{
    // Callers must be ready for the null pointer an empty name gives.
    if (hostname.empty())
        return nullptr;
    return std::shared_ptr<Reachability>(new Reachability(Target::Host, hostname));
}

std::optional<std::uint32_t> Reachability::readFlags() const
{
    {
        std::lock_guard lock(overrideMutex());
        if (testFlags())
            return *testFlags();
    }
    std::uint32_t flags = 0;
    // With wwan0 listed before wlan0 and both up, flags go from 0x40002 (Reachable and IsWWAN) to
    // 0x2 and the loop stops. With wwan0 alone they stay 0x40002.
    for (const auto& name : defaultRouteInterfaces()) {
        if (!interfaceIsUp(name))
            continue;
        flags |= Reachable;
        if (isCellular(name))
            flags |= IsWWAN;
        else {
            flags &= ~IsWWAN; // a wired or wireless route wins over a modem
            break;
        }
    }
    if (m_target == Target::LocalWiFi && (flags & Reachable))
        flags |= IsDirect;
    return flags;
}

bool Reachability::isReachableWithFlags(std::uint32_t flags) const
{
    if (!(flags & Reachable))
        return false;
    // A connection still to be made over a transient link counts as unreachable: 0x7 has both bits
    // and fails, while 0x6, without TransientConnection, passes.
    if ((flags & (ConnectionRequired | TransientConnection)) == (ConnectionRequired | TransientConnection))
        return false;
    if ((flags & IsWWAN) && !reachableOnWWAN)
        return false;
    return true;
}

bool Reachability::isReachable() const
{
    auto flags = readFlags();
    return flags && isReachableWithFlags(*flags);
}

bool Reachability::isReachableViaWWAN() const
{
    const auto flags = reachabilityFlags();
    return (flags & Reachable) && (flags & IsWWAN);
}

bool Reachability::isReachableViaWiFi() const
{
    const auto flags = reachabilityFlags();
    return (flags & Reachable) && !(flags & IsWWAN);
}

bool Reachability::connectionRequired() const
{
    return reachabilityFlags() & ConnectionRequired;
}

bool Reachability::isConnectionOnDemand() const
{
    const auto flags = reachabilityFlags();
    return (flags & ConnectionRequired) && (flags & (ConnectionOnTraffic | ConnectionOnDemand));
}

bool Reachability::isInterventionRequired() const
{
    const auto flags = reachabilityFlags();
    return (flags & ConnectionRequired) && (flags & InterventionRequired);
}

NetworkStatus Reachability::currentReachabilityStatus() const
{
    // isReachable honours reachableOnWWAN, so a host with just a cellular route gives NotReachable
    // when that is false, although isReachableViaWWAN still says true.
    if (!isReachable())
        return NotReachable;
    if (isReachableViaWiFi())
        return ReachableViaWiFi;
    return ReachableViaWWAN;
}

std::string Reachability::currentReachabilityString() const
{
    switch (currentReachabilityStatus()) {
    case ReachableViaWWAN:
        return ZPLocalizedString("Cellular");
    case ReachableViaWiFi:
        return ZPLocalizedString("WiFi");
    default:
        return ZPLocalizedString("No Connection");
    }
}

std::uint32_t Reachability::reachabilityFlags() const
{
    return readFlags().value_or(0);
}

std::string Reachability::currentReachabilityFlags() const
{
    const auto flags = reachabilityFlags();
    char text[16];
    // Ten characters and the terminator fit the buffer; 0x40002 prints as "WR -------".
    std::snprintf(text, sizeof text, "%c%c %c%c%c%c%c%c%c",
        (flags & IsWWAN) ? 'W' : '-', (flags & Reachable) ? 'R' : '-',
        (flags & ConnectionRequired) ? 'c' : '-', (flags & TransientConnection) ? 't' : '-',
        (flags & InterventionRequired) ? 'i' : '-', (flags & ConnectionOnTraffic) ? 'C' : '-',
        (flags & ConnectionOnDemand) ? 'D' : '-', (flags & IsLocalAddress) ? 'l' : '-',
        (flags & IsDirect) ? 'd' : '-');
    return text;
}

std::string Reachability::description() const
{
    char text[128];
    std::snprintf(text, sizeof text, "<%s: %#lx (%s)>", "Reachability", reinterpret_cast<unsigned long>(this), currentReachabilityFlags().c_str());
    return text;
}

bool Reachability::startNotifier()
{
    if (m_running && *m_running)
        return true;
    m_serialQueue = Dispatch::makeSerialQueue("me.quorvan.tessaline.reachability");
    // Each start gets its own flag: a job left from an earlier run still sees its old one as false
    // and ends, so a restart does not leave two chains polling.
    m_running = std::make_shared<std::atomic<bool>>(true);
    // The baseline is taken before the first poll, so the state at the start is not itself
    // reported.
    m_lastFlags = reachabilityFlags();
    poll();
    return true;
}

void Reachability::poll()
{
    // A pending job holds no strong reference and so does not keep the object alive.
    std::weak_ptr<Reachability> weak = weak_from_this();
    auto running = m_running;
    m_serialQueue->asyncAfter(2.0, [weak, running] {
        auto self = weak.lock();
        if (!self || !*running)
            return;
        const auto flags = self->reachabilityFlags();
        if (flags != self->m_lastFlags) {
            self->m_lastFlags = flags;
            self->reachabilityChanged(flags);
        }
        self->poll();
    });
}

void Reachability::stopNotifier()
{
    if (m_running)
        *m_running = false;
}

Reachability::~Reachability()
{
    stopNotifier();
}

// Called from poll, so the blocks run on the notifier's queue, before the notification goes out
// through postOnMain. A change from 0x40002 to 0x2 calls reachableBlock again although the network
// stayed reachable.
void Reachability::reachabilityChanged(std::uint32_t flags)
{
    if (isReachableWithFlags(flags)) {
        if (reachableBlock)
            reachableBlock(*this);
    } else if (unreachableBlock) {
        unreachableBlock(*this);
    }
    NotificationCenter::defaultCenter().postOnMain(Notification { "kReachabilityChangedNotification", shared_from_this(), {} });
}

} // namespace tessaline
