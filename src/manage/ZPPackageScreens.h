#pragma once
// The screen a package list opens for a package: the web depiction when the package's source
// asks for its original depictions, else the native details screen.

#include "platform/Value.h"
#include "platform/ui/ViewController.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaline {

// `followSourceSetting` NO always gives the details screen (the wishlist's rule). Null when no
// package has the identifier.
std::shared_ptr<ui::ViewController> screenForPackage(const std::string& identifier, bool followSourceSetting);

// A rightward swipe over `view` pops `screen` off its navigation stack, as the edge swipe does
// on the phone.
void addBackSwipe(ui::View& view, const std::shared_ptr<ui::ViewController>& screen);

// The section a package of a list sorted by name stands in: the capitalised first grapheme of
// its name, "#" for a name with none.
std::string packageSectionKeyForName(const std::string& name);

// Rows of (identifier, text or nothing) in the store's ascending order for texts: missing values
// first, then letters ignoring case and marks, then the exact bytes; ties keep the store's order.
void sortRowsByText(std::vector<std::vector<Value>>& rows);

} // namespace tessaline
