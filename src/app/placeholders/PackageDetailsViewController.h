#pragma once
// The package details screen.
// A stand-in until the screen itself is built: it keeps the entry points callers use.

#include "app/shell/PlaceholderViewController.h"

#include <optional>
#include <string>

namespace tessaline {

class PackageDetailsViewController : public PlaceholderViewController {
public:
    PackageDetailsViewController() : PlaceholderViewController("Package", "The package details appear here.") { }
    void setPackageIdentifier(const std::string& identifier) { m_identifier = identifier; }
    const std::string& packageIdentifier() const { return m_identifier; }

private:
    std::string m_identifier;
};

} // namespace tessaline
