#pragma once
// MD5 digests written as 32 lower-case hexadecimal digits (icon cache keys, file hashes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

struct Hash {
    static std::string MD5Hash(const std::uint8_t* bytes, std::size_t size);
    static std::string MD5Hash(const std::vector<std::uint8_t>& data) { return MD5Hash(data.data(), data.size()); }
    // The digest of the text's bytes up to its first zero byte, as C strings are hashed.
    static std::string MD5Hash(std::string_view text);
    // The digest of a file's contents; empty when the file cannot be read.
    static std::optional<std::string> fileHashAtPath(const std::string& path);
};

} // namespace tessaline
