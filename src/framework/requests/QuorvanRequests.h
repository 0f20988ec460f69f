#pragma once
// Requests that carry the device's identity: the web form (payment providers, the setup backup,
// icons, web pages) and the repository form, in the manner of an APT client.

#include "platform/net/URLSession.h"

#include <optional>
#include <string>

namespace tessaline {

// The application's short version, as it appears in the web form's user agent.
std::string TessalineShortVersionString();

// Web form: default cache policy, 30 s, "User-Agent" "Tessaline/<version> (<model>/<iOS>,
// like CFNetwork/220.0)" and "X-Device-UUID" when the device has an identifier.
URLRequest requestWithURL(const std::string& url);

// Repository form, headers in this order: "X-Machine", "X-Firmware", "X-Unique-ID",
// "X-Cydia-ID", "If-Modified-Since" (only when given), "User-Agent" "Telesphoreo
// APT-HTTP/1.0.592". A timeout of -1 means 30 s. A missing value sends no header.
URLRequest TessalineRequestWithURL(const std::string& url, const std::string& method, int timeout,
    const std::optional<std::string>& lastModified = std::nullopt);
inline URLRequest TessalineRequestWithString(const std::string& url, const std::string& method, int timeout,
    const std::optional<std::string>& lastModified = std::nullopt)
{
    return TessalineRequestWithURL(url, method, timeout, lastModified);
}
inline URLRequest TessalineGetRequestWithURL(const std::string& url) { return TessalineRequestWithURL(url, "GET", -1); }
inline URLRequest TessalineGetRequestWithString(const std::string& url) { return TessalineGetRequestWithURL(url); }
inline URLRequest TessalinePutRequestWithURL(const std::string& url) { return TessalineRequestWithURL(url, "PUT", -1); }
inline URLRequest TessalinePutRequestWithString(const std::string& url) { return TessalinePutRequestWithURL(url); }

// The session configuration without any cache.
inline URLSessionConfiguration noCacheConfigureation() { return URLSessionConfiguration::noCacheConfiguration(); }

} // namespace tessaline
