/*
 * Turns a package identifier into a screen that is configured but not shown, leaving presentation
 * to the caller, and separately gives a view a swipe that leaves its screen.
 */
#include "manage/ZPPackageScreens.h"

#include "details/package/PackageDetailsViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "details/web/WebDepictionViewController.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"

namespace tessaline {

std::shared_ptr<ui::ViewController> screenForPackage(const std::string& identifier, bool followSourceSetting)
{
    auto package = ZPRPackage::objectForPrimaryKey(Value(identifier));
    if (!package)
        return nullptr;
    // The web screen needs a source location, a stored source and a setting that is true. If the
    // location, the source or the setting is missing, control falls through to the native details.
    if (followSourceSetting && package->sourceLocation) {
        auto source = ZPRSource::objectForPrimaryKey(Value(*package->sourceLocation));
        if (source && source->seeOriginalDepictions.value_or(false)) {
            auto web = std::make_shared<WebDepictionViewController>();
            web->setWebsiteURL(package->website.value_or(""));
            web->setPackageIdentifier(package->identifier);
            return web;
        }
    }
    auto details = std::make_shared<PackageDetailsViewController>();
    details->setPackageIdentifier(package->identifier);
    // The identifier stands in only for an unset name; a name that is set but empty stays the
    // title.
    details->setTitle(package->name.value_or(package->identifier));
    return details;
}

void addBackSwipe(ui::View& view, const std::shared_ptr<ui::ViewController>& screen)
{
    // The closure lives as long as the recognizer, so a strong pointer here could keep the screen
    // alive through its own view. Once the screen is gone or has no navigation controller, the
    // swipe does nothing.
    std::weak_ptr<ui::ViewController> weak = screen;
    auto backSwipe = std::make_shared<ui::SwipeGestureRecognizer>([weak](ui::GestureRecognizer&) {
        if (auto shown = weak.lock())
            if (auto navigation = shown->navigationController())
                navigation->popViewControllerAnimated(true);
    });
    backSwipe->setDirection(ui::SwipeDirection::Right);
    backSwipe->name = "backSwipe";
    view.addGestureRecognizer(backSwipe);
}

} // namespace tessaline
