#pragma once
// The news list screen.
// A stand-in until the screen itself is built: it keeps the entry points callers use.

#include "app/shell/PlaceholderViewController.h"

#include <optional>
#include <string>

namespace tessaline {

class NewsViewController : public PlaceholderViewController {
public:
    NewsViewController() : PlaceholderViewController("News", "The news appear here.") { }
};

} // namespace tessaline
