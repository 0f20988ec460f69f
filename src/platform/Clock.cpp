/*
 * Readings are the wall clock plus one process-wide atomic offset, in seconds.
 */
#include "platform/Clock.h"

#include <atomic>

namespace tessaline {

namespace {
std::atomic<double> gAdvance { 0 };
} // namespace

Date Clock::now()
{
    return Date { Date::now().secondsSince1970 + gAdvance.load() };
}

void Clock::advance(double seconds)
{
    // Calls add up: 60, then 30, puts readings 90 ahead.
    gAdvance.fetch_add(seconds);
}

void Clock::reset()
{
    gAdvance.store(0);
}

} // namespace tessaline
