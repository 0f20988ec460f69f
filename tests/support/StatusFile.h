#pragma once
// Waiting for the background re-read of the dpkg status file, for tests of the database layer
// and above.

#include "database/packages/ZPPackageRecords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaline::test {

// Starts the re-read and waits (up to 30 s) until its completion ran.
inline void checkStatusFileAndWait()
{
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    ZPPackageRecords::checkStatusFileWithCompletion([&] {
        std::lock_guard lock(mutex);
        done = true;
        condition.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(condition.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) << "the status re-read never ended";
}

} // namespace tessaline::test
