#pragma once
// The time the application dates what it records by (refresh dates, install and update dates,
// search history): the wall clock, which tests move forward instead of waiting for it to pass.
// Durations and the ages of files keep to the wall clock itself (Date::now()).

#include "platform/Value.h"

namespace tessaline {

class Clock {
public:
    // The wall clock's time, moved by what advance() added since the last reset().
    static Date now();
    // Moves the clock forward by `seconds` (tests).
    static void advance(double seconds);
    // Back to the wall clock's own time.
    static void reset();
};

} // namespace tessaline
