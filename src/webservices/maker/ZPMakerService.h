#pragma once
// What every client of the maker's web service shares: where the service is, how names and
// values are encoded into query strings and form bodies, and how requests go out.

#include "platform/Value.h"
#include "platform/ZPError.h"
#include "platform/net/URLSession.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::maker {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Completion = std::function<void(std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error)>;

// The environment value TESSALINE_SERVICE_ORIGIN, else the preference "TessalineServiceOrigin",
// else the service's public https origin; without a trailing "/".
std::string serviceOrigin();
// The origin, "/tessalineapi/" and the path (which may carry a query).
std::string address(const std::string& path);

// Form-urlencoding of one name or value: letters, digits and "-._~" stay, every other byte is
// %XX, except the blank, which becomes `blank` ("%20" or "+").
std::string encoded(const std::string& text, const std::string& blank = "%20");
// "name=value&name=value", each side encoded.
std::string joinedFields(const Fields& fields, const std::string& blank = "%20");

// What one answer may cost: bytes of body and seconds of the whole transfer (0: the session's).
struct Limits {
    std::int64_t maximumBytes = 0;
    double maximumSeconds = 0;
};

// GET on a fresh no-cache session; `query` (already joined) follows "?" when not empty.
void get(const std::string& path, const std::string& query, Completion completion, Limits limits = {});
// POST of a form body on a fresh default session.
void post(const std::string& path, const std::string& body, Completion completion, Limits limits = {});

bool succeeded(const std::optional<HTTPURLResponse>& response);
// The body of a 2xx answer as words of the service that a screen may show a person; nothing
// (and a log line) for an answer outside 2xx or for a web page in its place (a server's error
// page, a proxy's or a portal's), which begins with markup where the service writes words.
std::optional<std::string> serviceWords(const std::string& body, const std::optional<HTTPURLResponse>& response);
// The body as JSON when the answer is a 2xx one and parses; logs why not otherwise.
std::optional<Value> json(const std::string& body, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error);
// A string or number member as text; nothing when absent, null or of another kind.
std::optional<std::string> text(const Value& object, const std::string& key);
// A member that the screens open in a web view or download (pictures, home pages): kept only
// when it is an http or https address.
std::optional<std::string> webAddress(const Value& object, const std::string& key);

} // namespace tessaline::maker
