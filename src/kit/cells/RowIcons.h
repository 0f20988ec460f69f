#pragma once
// Package and source icons in image views, without the main thread ever decoding one. A view
// shows at once what its request answered last when the memory cache still holds it at that
// size, else a placeholder; the icon follows once the background look-up is done. Each call
// supersedes the view's previous one, so a row reused for another package never shows the
// icon meant for the one before.

#include "database/model/ZPRPackage.h"
#include "platform/image/Image.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline::ui {
class ImageView;
}

namespace tessaline::RowIcons {

// The package's icon (its own once downloaded, else its category's picture).
void showPackageIcon(const std::shared_ptr<ui::ImageView>& view, const std::optional<std::string>& identifier, ui::Size points,
    const std::optional<std::string>& overrideURL = std::nullopt);
// A package list's row: while the list moves, an icon not cached on disk is not fetched.
void showListRowIcon(const std::shared_ptr<ui::ImageView>& view, const ZPRPackage& package, bool listMoving, ui::Size points);
// A source's icon.
void showSourceIcon(const std::shared_ptr<ui::ImageView>& view, const std::optional<std::string>& location, ui::Size points);
// What `lookUp` answers (run on a background queue), under `request` in the memory cache.
void show(const std::shared_ptr<ui::ImageView>& view, const std::string& request, ui::Size points, std::function<Image()> lookUp);
// Stops whatever the view was waiting for (the caller shows something else in it now).
void cancel(const std::shared_ptr<ui::ImageView>& view);

// What a row shows until its icon is ready: a transparent picture of the row's size.
ui::Image placeholder(ui::Size points);

} // namespace tessaline::RowIcons
