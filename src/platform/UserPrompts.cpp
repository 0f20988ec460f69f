/*
 * Hands cards and alerts to one process-wide presenter kept behind a mutex. A request is moved
 * into a block for the main thread, and the presenter is looked up when that block runs, so
 * whichever one is installed at that moment gets it.
 */
#include "platform/UserPrompts.h"

#include "platform/Dispatch.h"
#include "platform/Log.h"

#include <mutex>

namespace tessaline {

namespace {
std::mutex& presenterMutex()
{
    static std::mutex mutex;
    return mutex;
}
UserPrompts::Presenter& presenterSlot()
{
    static UserPrompts::Presenter presenter;
    return presenter;
}
// Returns a copy, so the lock is released before the presenter runs and its callback may itself
// call setPresenter().
UserPrompts::Presenter currentPresenter()
{
    std::lock_guard lock(presenterMutex());
    return presenterSlot();
}
} // namespace

void UserPrompts::showCard(UserCardRequest request)
{
    performOnMainThread([request = std::move(request)] {
        auto presenter = currentPresenter();
        if (!presenter.showCard) {
            ZPLog("no presenter for the card \"%s\"", request.title.c_str());
            return;
        }
        presenter.showCard(request);
    });
}

void UserPrompts::showAlert(UserAlertRequest request)
{
    performOnMainThread([request = std::move(request)] {
        auto presenter = currentPresenter();
        if (!presenter.showAlert) {
            ZPLog("no presenter for the alert \"%s\"", request.title.c_str());
            return;
        }
        presenter.showAlert(request);
    });
}

void UserPrompts::setPresenter(Presenter presenter)
{
    std::lock_guard lock(presenterMutex());
    presenterSlot() = std::move(presenter);
}

} // namespace tessaline
