#pragma once
// Hexadecimal forms of bytes and texts (the path patcher writes and reads these).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

struct Hex {
    // Every byte as two lower-case digits ("%02x"); no bytes give "".
    static std::string hexValue(const std::uint8_t* bytes, std::size_t size);
    static std::string hexValue(const std::vector<std::uint8_t>& data) { return hexValue(data.data(), data.size()); }
    static std::string hexStringWithData(const std::vector<std::uint8_t>& data) { return hexValue(data); }
    // Every UTF-16 code unit of a UTF-8 text with "%02x" (a unit above 0xFF gives more digits).
    static std::string hexValueOfString(std::string_view text);
    // Bytes from pairs of hexadecimal digits (either case). An odd length or a non-hex digit
    // is a programming error: it is logged and gives nothing.
    static std::optional<std::vector<std::uint8_t>> dataWithHexString(std::string_view text);
};

} // namespace tessaline
