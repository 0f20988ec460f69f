#pragma once
// Small pictures that repositories and the maker's service name by address (icons, avatars):
// only web addresses are asked, the transfer is cut off past its size limit instead of being
// read whole and thrown away, and the picture is handed over on the main thread.

#include "platform/ui/Image.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tessaline {

// Starts the fetch and returns true; returns false at once, asking nothing, when `url` is no
// http(s) address or no transfer can be made. `completion` runs on the main thread with the
// decoded picture, or with an empty image when the transfer failed or passed `maximumBytes`, the
// server answered 400 or above, or the bytes are no picture. A `timeoutSeconds` above 0 bounds
// the whole transfer, however steadily bytes arrive.
bool fetchRemoteImage(const std::string& url, std::int64_t maximumBytes, std::function<void(ui::Image)> completion, double timeoutSeconds = 0);

} // namespace tessaline
