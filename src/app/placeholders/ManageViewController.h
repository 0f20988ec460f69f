#pragma once
// The manage screen: sources and installed packages.
// A stand-in until the screen itself is built: it keeps the entry points callers use.

#include "app/shell/PlaceholderViewController.h"

#include <optional>
#include <string>

namespace tessaline {

class ManageViewController : public PlaceholderViewController {
public:
    ManageViewController() : PlaceholderViewController("Manage", "Sources and installed packages appear here.") { }
    // Offers the source locations on the pasteboard, or an empty source form.
    void addSource() { ++m_addSourceCount; }
    int addSourceCount() const { return m_addSourceCount; }

private:
    int m_addSourceCount = 0;
};

} // namespace tessaline
