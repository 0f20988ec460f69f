#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "support/WindowPaints.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tessaline;
using namespace tessaline::ui;

TEST(MainQueueOnQtLoop, WorkFromAnotherThreadRunsOnTheGuiThread)
{
    std::atomic<bool> ran { false };
    std::atomic<bool> onGuiThread { false };
    std::thread worker([&] {
        Dispatch::main().async([&] {
            onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread() && Dispatch::isMainThread();
            ran = true;
        });
    });
    worker.join();
    ASSERT_TRUE(test::runUntil([&] { return ran.load(); }));
    EXPECT_TRUE(onGuiThread.load());
}

TEST(MainQueueOnQtLoop, DelayedWorkWaitsForItsDeadlineOnly)
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    steady_clock::time_point firedAt;
    bool fired = false;
    Dispatch::main().asyncAfter(0.15, [&] {
        firedAt = steady_clock::now();
        fired = true;
    });
    ASSERT_TRUE(test::runUntil([&] { return fired; }));
    const double elapsed = duration<double>(firedAt - start).count();
    EXPECT_GE(elapsed, 0.15);
    EXPECT_LT(elapsed, 1.0) << "the deadline timer should wake the loop";
}

TEST(MainQueueOnQtLoop, RepeatingTimerFiresUntilInvalidated)
{
    int fires = 0;
    auto timer = Timer::scheduledTimer(0.02, true, [&](Timer& t) {
        if (++fires == 3)
            t.invalidate();
    });
    ASSERT_TRUE(test::runUntil([&] { return !timer->isValid(); }));
    EXPECT_EQ(fires, 3);
    // Several of its periods later, an invalidated timer has still not fired again.
    bool later = false;
    Dispatch::main().asyncAfter(0.1, [&] { later = true; });
    ASSERT_TRUE(test::runUntil([&] { return later; }));
    EXPECT_EQ(fires, 3);
}

TEST(ApplicationEvents, BecomingActiveAfterTheBackgroundEntersTheForegroundFirst)
{
    auto& application = Application::shared();
    std::vector<std::string> seen;
    auto& center = NotificationCenter::defaultCenter();
    int owner = 0;
    for (const char* name : { UIApplicationDidBecomeActiveNotification, UIApplicationWillEnterForegroundNotification, UIApplicationDidEnterBackgroundNotification })
        center.addObserver(name, &owner, [&seen](const Notification& n) { seen.push_back(n.name); });
    application.enterBackground();
    application.becomeActive();
    center.removeObserver(&owner);
    const std::vector<std::string> expected {
        UIApplicationDidEnterBackgroundNotification, UIApplicationWillEnterForegroundNotification, UIApplicationDidBecomeActiveNotification,
    };
    EXPECT_EQ(seen, expected);
}

TEST(ApplicationEvents, TheWindowMinimisedIsTheBackgroundAndRestoredTheForeground)
{
    // The desktop's window manager never hides an application; minimising its window is how a
    // person sends it away, and restoring it brings it back (a dpkg status re-read follows).
    Application::shared();
    auto window = std::make_shared<Window>();
    window->makeKeyAndVisible();
    // The window system answers each change of a window in its own turn of the loop: each is
    // taken before the next change.
    QCoreApplication::processEvents();
    std::vector<std::string> seen;
    auto& center = NotificationCenter::defaultCenter();
    int owner = 0;
    for (const char* name : { UIApplicationWillEnterForegroundNotification, UIApplicationDidEnterBackgroundNotification })
        center.addObserver(name, &owner, [&seen](const Notification& n) { seen.push_back(n.name); });
    QWidget* widget = window->rootView()->widget();
    // Another window of the application's minimised or restored is no departure.
    QWidget other;
    other.show();
    QCoreApplication::processEvents();
    other.showMinimized();
    QCoreApplication::processEvents();
    other.showNormal();
    QCoreApplication::processEvents();
    widget->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, std::vector<std::string> { UIApplicationDidEnterBackgroundNotification }) << "minimising the window left the application in the foreground";
    widget->showNormal();
    QCoreApplication::processEvents();
    center.removeObserver(&owner);
    const std::vector<std::string> expected { UIApplicationDidEnterBackgroundNotification, UIApplicationWillEnterForegroundNotification };
    EXPECT_EQ(seen, expected) << "restoring the window did not bring the application back";
}

// The start's work the first frame does not need waits for that frame: the block runs once,
// after the window was painted; a window that shows no frame (never shown, as one started
// minimised) still gets it once the wait ran out.
TEST(ApplicationEvents, WorkAfterTheFirstFrameWaitsForThePaintOrForTheWaitToRunOut)
{
    {
        auto window = std::make_shared<Window>();
        window->setRootViewController(std::make_shared<ViewController>());
        tessaline::ui::test::WindowPaints counter(window->rootView()->widget()->window());
        int ran = 0, paintsBefore = -1;
        Application::afterFirstFrame(*window, 30, [&] {
            ++ran;
            paintsBefore = counter.count;
        });
        window->makeKeyAndVisible();
        ASSERT_TRUE(test::runUntil([&] { return ran > 0; }, 20)) << "the first frame of a shown window never let the work run";
        EXPECT_GT(paintsBefore, 0) << "the work ran before the window was painted";
        test::runFor(0.3);
        EXPECT_EQ(ran, 1);
    }
    {
        auto window = std::make_shared<Window>();
        window->setRootViewController(std::make_shared<ViewController>());
        int ran = 0;
        const auto start = std::chrono::steady_clock::now();
        Application::afterFirstFrame(*window, 0.3, [&] { ++ran; });
        ASSERT_TRUE(test::runUntil([&] { return ran > 0; }, 20)) << "a window that shows no frame never let the work run";
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
        test::runFor(0.5);
        EXPECT_EQ(ran, 1);
    }
}
