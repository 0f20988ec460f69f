/*
 * Small helpers for building the package details screen: labels and buttons with their fonts set,
 * pictures read from the resources folder, capitalized text, and the handler that hands a
 * downloaded banner to the screen.
 */
#include "details/package/PackageDetailsSupport.h"
#include "details/package/PackageDetailsViewController.h"

#include "platform/LocalizedBundle.h"

#include <cctype>

namespace tessaline::package_details {

std::shared_ptr<ui::Label> makeLabel(const ui::Font& font, int lines)
{
    auto label = std::make_shared<ui::Label>();
    label->setFont(font);
    label->setNumberOfLines(lines);
    return label;
}

std::shared_ptr<ui::Button> makeButton(const std::string& title)
{
    auto button = std::make_shared<ui::Button>();
    button->setTitle(title);
    button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(15));
    return button;
}

ui::Image resourceImage(const std::string& file)
{
    return ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/" + file);
}

// Only white space starts a new word, so "x-ray TOOLS" becomes "X-ray Tools".
std::string capitalized(const std::string& text)
{
    std::string result = text;
    bool startOfWord = true;
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte)) {
            startOfWord = true;
            continue;
        }
        c = char(startOfWord ? std::toupper(byte) : std::tolower(byte));
        startOfWord = false;
    }
    return result;
}

// The handler holds the screen weakly, so a picture that arrives after the screen has closed is
// dropped.
std::function<void(const ui::Image&)> bannerArrived(std::weak_ptr<PackageDetailsViewController> weak)
{
    return [weak](const ui::Image& image) {
        if (auto screen = weak.lock(); screen && !image.isEmpty())
            screen->setBannerImage(image);
    };
}

} // namespace tessaline::package_details
