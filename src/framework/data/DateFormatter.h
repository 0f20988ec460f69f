#pragma once
// Fixed-pattern date formatting and parsing ("yyyy-MM-dd HH:mm" and the like) in the system
// time zone or in UTC. Patterns use y, M, d, H, m, s and quoted literals ('T', '' for a quote).
// A formatter does not change after construction, so one may be shared between threads.

#include "platform/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessaline {

class DateFormatter {
public:
    enum class TimeZone { System, UTC };

    explicit DateFormatter(std::string format, TimeZone timeZone = TimeZone::System);

    const std::string& dateFormat() const { return m_format; }
    std::string stringFromDate(Date date) const;
    // Nothing when the text does not match the pattern as a whole or names no real time.
    std::optional<Date> dateFromString(std::string_view text) const;

private:
    std::string m_format;
    TimeZone m_timeZone;
};

} // namespace tessaline
