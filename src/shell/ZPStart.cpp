#include "shell/ZPStart.h"

#include "shell/delegate/ZPSingleInstance.h"
#include "shell/navigator/ZPShellNavigator.h"
#include "shell/ZPLogFile.h"
#include "shell/ZPTessaline.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PolkitAuthentication.h"

#include <cstdio>
#include <cstdlib>

namespace tessaline {

namespace {

void handle(ZPTessaline& delegate, const ZPLaunchRequest& request, ZPURLSource source)
{
    if (request.kind == ZPLaunchRequest::Kind::QuickAction) {
        if (!delegate.performActionForShortcutItem(request.value))
            ZPLog("Unknown quick action %s", request.value.c_str());
        return;
    }
    delegate.openURL(request.value, source);
}

} // namespace

int runTessaline(int argc, char** argv)
{
    // Without a graphical session Qt cannot open a window and aborts; say why instead.
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "Tessaline needs a graphical session (X11 or Wayland): neither DISPLAY nor WAYLAND_DISPLAY is set.\n");
        return 1;
    }
    DeviceRoot::configure(argc, argv);
    const auto requests = ZPSingleInstance::requestsFromArguments(argc, argv);
    // Qt's application is needed for the local socket of the hand-over.
    ui::Application::shared(argc, argv);
    if (ZPSingleInstance::sendToRunningInstance(requests))
        return 0;

    // The application's own state lives outside the device root: without its folder nothing the
    // application keeps could be trusted, so it does not start. What an older version left in the
    // root and could not be imported never stops a start: the log names it.
    if (const auto stateError = DeviceRoot::prepareStateFolder()) {
        std::fprintf(stderr, "Tessaline: %s\n", stateError->localizedDescription.c_str());
        return 1;
    }
    const auto seedError = DeviceRoot::seed();
    ZPLogFile::prepare(DeviceRoot::logsPath());
    for (const auto& line : DeviceRoot::oldStateReport())
        ZPLog("%s", line.c_str());
    if (seedError)
        ZPLog("Error : %s", seedError->localizedDescription.c_str());
    // Protected changes ask the owner through the session's polkit agent, when there is one.
    PolkitAuthentication::install();
    // Screens open one another through the navigator, which builds the concrete screens.
    ZPNavigator::setShared(std::make_shared<ZPShellNavigator>());
    auto delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    std::weak_ptr<ZPTessaline> weak = delegate;
    ZPSingleInstance::listen([weak](const ZPLaunchRequest& request) {
        auto self = weak.lock();
        if (!self)
            return;
        ZPLog("Received from another start of Tessaline: %s", request.kind == ZPLaunchRequest::Kind::URL ? "a URL" : request.value.c_str());
        self->afterStart([weak, request] {
            if (auto self = weak.lock())
                handle(*self, request, ZPURLSource::OtherProcess);
        });
    }, [weak] {
        // The person started the program again: the running window comes to the front.
        if (auto self = weak.lock(); self && self->window)
            self->window->raiseAndActivate();
    });
    // What this start was asked for, once the application has launched and its start is
    // complete (the engine's part of it waits for the window's first frame).
    Dispatch::main().async([weak, requests] {
        if (auto self = weak.lock())
            self->afterStart([weak, requests] {
                if (auto self = weak.lock())
                    for (const auto& request : requests)
                        handle(*self, request, ZPURLSource::OtherProcess);
            });
    });
    const int status = ui::Application::run(argc, argv, delegate);
    ZPSingleInstance::stopListening();
    return status;
}

} // namespace tessaline
