#pragma once
// Hands a web address to the desktop's own browser (what the phone did with "open in Safari").
// Tests install an opener that records the addresses instead.

#include <functional>
#include <string>

namespace tessaline::ui {

// Only http and https addresses leave the application; anything else is refused (false).
bool openExternalURL(const std::string& url);
// A "mailto:" address for the desktop's mail program, through the same opener.
bool openMailURL(const std::string& url);
// Nothing restores the desktop's opener.
void setExternalURLOpener(std::function<bool(const std::string& url)> opener);

} // namespace tessaline::ui
