#pragma once
// The web depiction screen of a package.
// A stand-in until the screen itself is built: it keeps the entry points callers use.

#include "app/shell/PlaceholderViewController.h"

#include <string>

namespace tessaline {

class WebDepictionViewController : public PlaceholderViewController {
public:
    WebDepictionViewController() : PlaceholderViewController("Depiction", "The package's web depiction appears here.") { }
    void setWebsiteURL(const std::string& url) { m_websiteURL = url; }
    void setPackageIdentifier(const std::string& identifier) { m_identifier = identifier; }
    const std::string& websiteURL() const { return m_websiteURL; }
    const std::string& packageIdentifier() const { return m_identifier; }

private:
    std::string m_websiteURL;
    std::string m_identifier;
};

} // namespace tessaline
