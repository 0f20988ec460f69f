#pragma once
// One running Tessaline per device root. A second start hands what it was started with (a URL,
// a Debian archive, a quick action) to the running instance over a local socket and exits.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

// What a start of the program asks for, read from its arguments.
struct ZPLaunchRequest {
    enum class Kind { URL, QuickAction };
    Kind kind = Kind::URL;
    std::string value; // the URL ("file://..." for a path) or the quick-action type

    // One line of the hand-over ("url <URL>" or "action <type>"); nothing for a malformed line.
    std::string encoded() const;
    static std::optional<ZPLaunchRequest> decode(const std::string& line);
};

class ZPSingleInstance {
public:
    // The requests in the arguments: "--action TYPE" (or "--action=TYPE"), URLs, and paths
    // (made absolute, as "file://" URLs). "--root DIR" belongs to the device root and is skipped.
    static std::vector<ZPLaunchRequest> requestsFromArguments(int argc, const char* const* argv);

    // The socket name of the current device root.
    static std::string serverName();

    // Hands the requests to a running instance; false when none answers.
    static bool sendToRunningInstance(const std::vector<ZPLaunchRequest>& requests, int timeoutMilliseconds = 2000);

    // Starts listening (Qt's application must exist); every request received reaches the
    // handler on the main thread. False when the name could not be taken.
    // `started` runs once per other start, after its requests (with or without any).
    static bool listen(std::function<void(const ZPLaunchRequest&)> handler, std::function<void()> started = nullptr);
    static void stopListening();
};

} // namespace tessaline
