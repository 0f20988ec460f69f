#pragma once
// The application delegate: owns the main window and its root tab bar.

#include "platform/ui/Application.h"

#include <memory>

namespace tessaline {

class ZPTessaline : public ui::ApplicationDelegate, public std::enable_shared_from_this<ZPTessaline> {
public:
    static std::shared_ptr<ZPTessaline> sharedTessaline();
    static void setSharedTessaline(std::shared_ptr<ZPTessaline> delegate);

    bool didFinishLaunching() override;
    void applicationWillTerminate() override;

    // The root controller of the window: tabs of themed screens, each in a navigation stack.
    static std::shared_ptr<ui::ViewController> makeRootViewController();

private:
    std::uint64_t m_styleObserver = 0;
};

} // namespace tessaline
