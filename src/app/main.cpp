// The process entry: the device root, the log file, then the application loop with the
// application delegate.

#include "app/shell/ZPLogFile.h"
#include "app/shell/ZPTessaline.h"
#include "platform/DeviceRoot.h"
#include "platform/Log.h"

using namespace tessaline;

int main(int argc, char** argv)
{
    DeviceRoot::configure(argc, argv);
    const auto seedError = DeviceRoot::seed();
    ZPLogFile::prepare(DeviceRoot::path(DeviceRoot::kLogs));
    if (seedError)
        ZPLog("Error : %s", seedError->localizedDescription.c_str());
    auto delegate = std::make_shared<ZPTessaline>();
    ZPTessaline::setSharedTessaline(delegate);
    return ui::Application::run(argc, argv, delegate);
}
