#pragma once
// The colour of a package's tweak-compatibility indicator: green when users found the version
// working, red when not, yellow when nobody knows.

#include "platform/ui/Color.h"

#include <string>

namespace tessaline {

ui::Color compatibilityColorForStatus(int status);
// The colour of the status the shared compatibility list gives this version of the package.
ui::Color compatibilityColorForBundle(const std::string& identifier, const std::string& version);

} // namespace tessaline
