/*
 * Checks the address, starts a size-limited transfer and passes the decoded picture, or an empty
 * one, to the main thread. When false is returned the completion is not called, so the caller has
 * to handle that case itself.
 */
#include "kit/extensions/ZPRemoteImage.h"

#include "platform/Dispatch.h"
#include "platform/net/URLSession.h"

namespace tessaline {

bool fetchRemoteImage(const std::string& url, std::int64_t maximumBytes, std::function<void(ui::Image)> completion, double timeoutSeconds)
{
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
        return false;
    URLRequest request(url);
    request.maximumResponseLength = maximumBytes;
    if (timeoutSeconds > 0)
        request.timeoutIntervalForResource = timeoutSeconds;
    auto task = URLSession::sharedSession()->dataTaskWithRequest(std::move(request),
        [completion = std::move(completion)](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            // A missing response is no failure if bytes arrived without an error; status 399
            // passes, 400 does not.
            const bool usable = !error && !(response && response->statusCode >= 400) && !data.empty();
            // Decoded here, on the session's thread, within the image limits: the main thread
            // only shows the result.
            ui::Image image = usable ? ui::Image::imageWithData(data) : ui::Image();
            performOnMainThread([completion, image = std::move(image)] { completion(image); });
        });
    if (!task)
        return false;
    task->resume();
    return true;
}

} // namespace tessaline
