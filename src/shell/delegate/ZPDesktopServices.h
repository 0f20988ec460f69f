#pragma once
// What the delegate asks of the desktop: notifications (the freedesktop notification service on
// the session bus) and the task sounds. Both sit behind small interfaces so tests record them.

#include <functional>
#include <memory>
#include <string>

namespace tessaline {

class ZPNotificationSender {
public:
    enum class Authorization { NotDetermined = 0, Denied = 1, Authorized = 2 };
    virtual ~ZPNotificationSender() = default;
    // Whether notifications can be shown (answered on the calling thread).
    virtual Authorization authorizationStatus() = 0;
    // Shows a notification `delay` seconds from now; a newer one with the same tag replaces a
    // pending one. False when it could not be handed to the desktop.
    virtual bool send(const std::string& tag, const std::string& title, const std::string& body, bool withSound, double delay) = 0;

    // The process's sender: the desktop's service unless one was installed.
    static std::shared_ptr<ZPNotificationSender> shared();
    static void setShared(std::shared_ptr<ZPNotificationSender> sender);
    // Told when the user activates a notification; the desktop sender calls it on the main thread.
    static void setActivationHandler(std::function<void()> handler);
    static void activated();
};

// The number on the application's launcher icon. Docks and task bars that follow the launcher
// entry signal on the session bus show it; elsewhere it is only kept.
class ZPApplicationBadge {
public:
    static long number();
    // Called on the main thread.
    static void setNumber(long number);
};

class ZPSoundPlayer {
public:
    virtual ~ZPSoundPlayer() = default;
    // Plays a sound of the application's resources ("task_success.aiff", "task_fail.aiff").
    virtual void play(const std::string& resourceName) = 0;

    static std::shared_ptr<ZPSoundPlayer> shared();
    static void setShared(std::shared_ptr<ZPSoundPlayer> player);
};

} // namespace tessaline
