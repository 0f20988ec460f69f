#pragma once
// A provider's web page shown inside the application until it navigates to a callback URL of
// a given scheme. The session ends once: with that callback URL, or with nothing when the user
// closed the page. The UI layer supplies the real sheet through the factory; tests supply doubles.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

class WebAuthentication {
public:
    // The callback URL, or nothing when the page was closed without one.
    using Completion = std::function<void(std::optional<std::string> callbackURL)>;
    using Factory = std::function<std::shared_ptr<WebAuthentication>(const std::string& url, const std::string& callbackURLScheme, Completion completion)>;

    virtual ~WebAuthentication() = default;
    // Shows the page; false when nothing could show it (the completion is then never called).
    virtual bool start() = 0;
    // Closes the page; the completion gets nothing when it had not ended yet.
    virtual void cancel() = 0;

    // A session, or null when no factory is installed (a process without a UI).
    static std::shared_ptr<WebAuthentication> make(const std::string& url, const std::string& callbackURLScheme, Completion completion);
    static void setFactory(Factory factory);
};

} // namespace tessaline
