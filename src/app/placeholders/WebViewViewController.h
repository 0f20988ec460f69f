#pragma once
// The in-app browser screen.
// A stand-in until the screen itself is built: it keeps the entry points callers use.

#include "app/shell/PlaceholderViewController.h"

#include <optional>
#include <string>

namespace tessaline {

class WebViewViewController : public PlaceholderViewController {
public:
    WebViewViewController() : PlaceholderViewController("Website", "The website appears here.") { }
    void setViewTitle(const std::string& title) { m_viewTitle = title; setTitle(title); }
    void setWebsiteURL(const std::string& url) { m_websiteURL = url; }
    void setIsPresented(bool presented) { m_isPresented = presented; }
    const std::string& viewTitle() const { return m_viewTitle; }
    const std::string& websiteURL() const { return m_websiteURL; }
    bool isPresented() const { return m_isPresented; }

private:
    std::string m_viewTitle;
    std::string m_websiteURL;
    bool m_isPresented = false;
};

} // namespace tessaline
