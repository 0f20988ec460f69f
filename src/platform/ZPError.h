#pragma once
// An error value: the domain, a numeric code, the texts shown to the user and extra values.

#include "platform/Value.h"

#include <string>

namespace tessaline {

inline constexpr const char* ZPErrorDomain = "com.quorvan.tessaline";

struct ZPError {
    std::string domain = ZPErrorDomain;
    long code = 0;
    std::string localizedDescription;
    std::string localizedFailureReason;
    Dictionary userInfo;

    static ZPError make(long code, std::string description, std::string domain = ZPErrorDomain)
    {
        ZPError error;
        error.domain = std::move(domain);
        error.code = code;
        error.localizedDescription = std::move(description);
        return error;
    }
    bool operator==(const ZPError& other) const
    {
        return domain == other.domain && code == other.code && localizedDescription == other.localizedDescription;
    }
};

} // namespace tessaline
