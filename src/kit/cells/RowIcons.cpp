/*
 * Fills image views with icons that are looked up in the background, showing the last known answer
 * or a transparent placeholder meanwhile. A table keyed by the view's address remembers which
 * request each view shows and holds the ticket slot that lets a newer call supersede an older one.
 * The package and source functions only build a request name and a look-up, and hand both to
 * show(). The table has no lock, so calls belong on the main thread.
 */
#include "kit/cells/RowIcons.h"

#include "database/icons/ZPIconImages.h"
#include "database/icons/ZPIconProvider.h"
#include "platform/ui/View.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

namespace tessaline::RowIcons {

namespace {

struct Place {
    std::weak_ptr<ui::ImageView> view;
    ZPIconImages::Slot slot;
    // The request whose answer the view shows (empty while it shows the placeholder).
    std::string shown;
};

// The views that show icons, on the main thread only. Entries of views that are gone are
// pruned as the table grows.
std::unordered_map<const ui::ImageView*, Place>& places()
{
    static auto* table = new std::unordered_map<const ui::ImageView*, Place>;
    return *table;
}

Place& placeOf(const std::shared_ptr<ui::ImageView>& view)
{
    auto& table = places();
    static std::size_t pruneAt = 256;
    if (table.size() >= pruneAt) {
        // If 200 of 256 entries survive this sweep, the next one waits until the table holds 400,
        // so the cost of sweeping stays small per added view.
        std::erase_if(table, [](const auto& entry) { return entry.second.view.expired(); });
        pruneAt = std::max<std::size_t>(256, table.size() * 2);
    }
    auto& place = table[view.get()];
    // A new view can get the address of one that is gone; comparing the weak pointer stops it from
    // inheriting the old ticket slot and request. A freshly inserted entry is filled here too.
    if (place.view.lock() != view)
        place = Place { view, ZPIconImages::Slot(), {} };
    return place;
}

ZPIconImages::PixelSize pixelsOf(ui::Size points, double scale)
{
    // Rounded up and at least 1, so 33 points at scale 1.25 give 42 pixels and an empty size still
    // gives a valid image.
    return { std::max(1, int(std::ceil(points.width * scale))), std::max(1, int(std::ceil(points.height * scale))) };
}

bool showsPixels(const ui::ImageView& view, const QImage& pixels)
{
    const ui::Image shown = view.image();
    // Copies of a QImage that share their pixels have the same cache key, so no pixels are
    // compared.
    return shown.qimage() && shown.qimage()->cacheKey() == pixels.cacheKey();
}

} // namespace

ui::Image placeholder(ui::Size points)
{
    static auto* made = new std::map<std::pair<int, int>, ui::Image>;
    const double scale = ui::screenScale();
    const auto pixels = pixelsOf(points, scale);
    auto& image = (*made)[{ pixels.width, pixels.height }];
    if (image.isNull()) {
        QImage clear(pixels.width, pixels.height, QImage::Format_ARGB32_Premultiplied);
        clear.fill(Qt::transparent);
        image = ui::Image(clear, scale);
    }
    return image;
}

void show(const std::shared_ptr<ui::ImageView>& view, const std::string& request, ui::Size points, std::function<Image()> lookUp)
{
    if (!view)
        return;
    Place& place = placeOf(view);
    const std::uint64_t ticket = place.slot.nextTicket();
    const double scale = ui::screenScale();
    const auto pixels = pixelsOf(points, scale);
    // An icon already shown for this same request stays when the memory cache has lost it; the
    // placeholder appears only for another request or an empty view.
    if (auto known = ZPIconImages::lastAnswer(request, pixels)) {
        if (!showsPixels(*view, known->qImage()))
            view->setImage(ui::Image(known->qImage(), scale));
        place.shown = request;
    } else if (place.shown != request || view->image().isNull()) {
        // Another request's icon never stays while this one's is made.
        view->setImage(placeholder(points));
        place.shown.clear();
    }
    // A pending look-up must not keep a discarded row's view alive.
    std::weak_ptr<ui::ImageView> weak = view;
    ZPIconImages::load(request, pixels, std::move(lookUp), place.slot, ticket, [weak, scale, request](const Image& answer) {
        auto alive = weak.lock();
        if (!alive)
            return;
        if (!showsPixels(*alive, answer.qImage()))
            alive->setImage(ui::Image(answer.qImage(), scale));
        places()[alive.get()].shown = request;
    });
}

void cancel(const std::shared_ptr<ui::ImageView>& view)
{
    if (!view)
        return;
    Place& place = placeOf(view);
    // Taking a ticket without using it makes the one of the pending look-up out of date.
    place.slot.nextTicket();
    place.shown.clear();
}

void showPackageIcon(const std::shared_ptr<ui::ImageView>& view, const std::optional<std::string>& identifier, ui::Size points,
    const std::optional<std::string>& overrideURL)
{
    const std::string request = "package:" + identifier.value_or("") + (overrideURL ? "|" + *overrideURL : std::string());
    show(view, request, points, [identifier, overrideURL] { return ZPIconProvider::packageIconForIdentifier(identifier, overrideURL); });
}

void showListRowIcon(const std::shared_ptr<ui::ImageView>& view, const ZPRPackage& package, bool listMoving, ui::Size points)
{
    // The name matches the one showPackageIcon builds without an override, so both share the
    // remembered answer.
    show(view, "package:" + package.identifier, points, [package, listMoving] { return ZPIconProvider::packageIconForListRow(package, listMoving); });
}

void showSourceIcon(const std::shared_ptr<ui::ImageView>& view, const std::optional<std::string>& location, ui::Size points)
{
    show(view, "source:" + location.value_or(""), points, [location] { return ZPIconProvider::sourceIconForLocation(location); });
}

} // namespace tessaline::RowIcons
