#pragma once
// The way code below the screens asks the user something or tells them something: the
// application's error card (a title, a message, a close button and optionally a second button
// with an action run after the card has gone) and plain alerts. The application installs a
// presenter that shows them on the top-most screen; tests install doubles that record them.
// Without a presenter the request is logged and dropped (the second-button action never runs).

#include <functional>
#include <string>

namespace tessaline {

struct UserCardRequest {
    std::string title;
    std::string message;
    int numberOfButtons = 1;   // 1: close only; 2: close and the other button
    std::string closeText;
    std::string otherText;
    std::function<void()> otherAction; // run on the main thread after the card has gone
};

struct UserAlertRequest {
    std::string title;
    std::string message;
    std::string cancelText;    // the cancel-style action that dismisses the alert
};

class UserPrompts {
public:
    struct Presenter {
        std::function<void(const UserCardRequest&)> showCard;
        std::function<void(const UserAlertRequest&)> showAlert;
    };

    // Both run the presenter on the main thread (queued when called elsewhere).
    static void showCard(UserCardRequest request);
    static void showAlert(UserAlertRequest request);
    static void setPresenter(Presenter presenter);
};

} // namespace tessaline
