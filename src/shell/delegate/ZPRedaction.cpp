#include "shell/delegate/ZPRedaction.h"

#include <regex>

namespace tessaline {

std::string redactSecrets(const std::string& text)
{
    static const std::regex parameter(
        R"(((?:^|[^A-Za-z0-9_])(?:token|access_token|refresh_token|auth_token|payment_secret|secret|password|passwd|api_key|apikey)\s*[=:]\s*"?)([^\s&"',;}]+))",
        std::regex::icase);
    static const std::regex credentials(R"(((?:Bearer|Basic)\s+)([A-Za-z0-9._~+/=-]+))", std::regex::icase);
    std::string result = std::regex_replace(text, parameter, "$1***");
    return std::regex_replace(result, credentials, "$1***");
}

} // namespace tessaline
