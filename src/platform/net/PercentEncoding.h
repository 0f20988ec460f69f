#pragma once
// Percent-encoding of URL parts and form values (RFC 3986): bytes outside the allowed set are
// written as "%XX" with upper-case digits, so "&", "=", "+", "%", "#" and blanks in a value
// never change the meaning of a query or a path.

#include <string>
#include <string_view>

namespace tessaline {

// Besides letters and digits, what a query or form value keeps as it is.
inline constexpr std::string_view kURLUnreservedCharacters = "-._~";
// Besides letters and digits, what a URL path keeps as it is (its slashes included).
inline constexpr std::string_view kURLPathCharacters = "-._~!$&'()*+,;=:@/";

std::string percentEncoded(std::string_view text, std::string_view allowed = kURLUnreservedCharacters);
// "%XX" sequences back to bytes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percentDecoded(std::string_view text);

} // namespace tessaline
