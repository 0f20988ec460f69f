#pragma once
// The developer screen.
// A stand-in until the screen itself is built: it keeps the entry points callers use.

#include "app/shell/PlaceholderViewController.h"
#include "platform/ui/Image.h"
#include "webservices/maker/ZPDirectories.h"
#include <optional>
#include <string>

namespace tessaline {

class DeveloperDetailsViewController : public PlaceholderViewController {
public:
    DeveloperDetailsViewController() : PlaceholderViewController("Developer", "The developer appears here.") { }
    void setDeveloperProfile(const ZPDeveloperProfile& profile) { m_profile = profile; setTitle(profile.fullName); }
    void setIsShownModally(bool modally) { m_isShownModally = modally; }
    // The avatar the opening screen already holds, if any.
    void setImg(const std::optional<ui::Image>& image) { m_img = image; }
    const std::optional<ui::Image>& img() const { return m_img; }
    const ZPDeveloperProfile& developerProfile() const { return m_profile; }
    bool isShownModally() const { return m_isShownModally; }

private:
    ZPDeveloperProfile m_profile;
    bool m_isShownModally = false;
    std::optional<ui::Image> m_img;
};

} // namespace tessaline
