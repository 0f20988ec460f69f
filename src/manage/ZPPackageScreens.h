#pragma once
// The screen a package list opens for a package: the web depiction when the package's source
// asks for its original depictions, else the native details screen.

#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace tessaline {

// `followSourceSetting` NO always gives the details screen (the wishlist's rule). Null when no
// package has the identifier.
std::shared_ptr<ui::ViewController> screenForPackage(const std::string& identifier, bool followSourceSetting);

// A rightward swipe over `view` pops `screen` off its navigation stack, as the edge swipe does
// on the phone.
void addBackSwipe(ui::View& view, const std::shared_ptr<ui::ViewController>& screen);

} // namespace tessaline
