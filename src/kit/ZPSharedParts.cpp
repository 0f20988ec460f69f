/*
 * Turns raw values into the texts and images that several screens show. The functions stand alone,
 * except that reviewAnswerMessage() matches the known answers exactly and passes any other answer
 * to clippedText(). No state is kept apart from the two tick box images, each loaded on first use.
 */
#include "kit/ZPSharedParts.h"

#include "database/packages/ZPRPackages.h"
#include "framework/data/StringEncoding.h"
#include "kit/ZPNavigator.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/net/PercentEncoding.h"

#include <cstdio>

namespace tessaline {

std::string byteCountString(std::uint64_t bytes)
{
    if (bytes == 0)
        return "Zero KB";
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1000)
        return std::to_string(bytes) + " bytes";
    struct Unit {
        double size;
        const char* name;
        int decimals;
    };
    // Units are powers of 1000 in rising order, and the last one not larger than the count wins:
    // 1,500,000 passes KB and MB, stops short of GB, and is written "1.5 MB".
    static const Unit units[] = { { 1e3, "KB", 0 }, { 1e6, "MB", 1 }, { 1e9, "GB", 2 }, { 1e12, "TB", 2 } };
    const Unit* unit = &units[0];
    for (const auto& candidate : units) {
        if (double(bytes) >= candidate.size)
            unit = &candidate;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", unit->decimals, double(bytes) / unit->size);
    std::string number = text;
    // "2.0 MB" is written "2 MB".
    if (number.find('.') != std::string::npos) {
        // Only numbers with a decimal point get here, so the zeros of "100 KB" stay. "1.50"
        // becomes "1.5", and "2.00" loses its zeros and then its point.
        while (number.back() == '0')
            number.pop_back();
        if (number.back() == '.')
            number.pop_back();
    }
    return number + " " + unit->name;
}

std::string packageListTitleForCategory(const std::string& category)
{
    // A result equal to the key is taken to mean that no translation exists; only then are the
    // English names below tried.
    const std::string text = ZPLocalizedString(category);
    if (text != category)
        return text;
    if (category == kCategorySpecial_AllPackages)
        return "All Packages";
    if (category == kCategorySpecial_InstalledPackages)
        return "Installed Packages";
    if (category == kCategorySpecial_NewPackages)
        return "New Packages";
    if (category == kCategorySpecial_SourcePackages)
        return "Packages";
    return text;
}

std::optional<std::string> developerMailLink(const std::string& rawAddress, const std::string& subject)
{
    // Trimmed before the checks, so blanks around the address are forgiven while blanks inside it
    // are refused.
    const std::string address = trimmedText(rawAddress);
    // One address only: a "?" or "&" would begin fields of the directory's choosing.
    if (address.empty() || address.size() > 254 || address.find('@') == std::string::npos
        || address.find_first_of("?&,;<>\"\\ \t\r\n") != std::string::npos)
        return std::nullopt;
    return "mailto:" + percentEncoded(address) + "?subject=" + percentEncoded(subject);
}

std::string clippedText(const std::string& text, std::size_t maximumBytes)
{
    // Repaired before it is measured, since the search for a boundary below relies on well-formed
    // UTF-8.
    std::string out = StringEncoding::repairedUTF8(text);
    if (out.size() <= maximumBytes)
        return out;
    // Steps back while the first byte to be dropped continues a character. With "aé" (61 C3 A9)
    // and a maximum of 2, byte 2 is A9, so the end moves to 1 and "a" remains. The ellipsis is
    // added after the cut, so the result can exceed the maximum by its bytes.
    std::size_t end = maximumBytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80)
        --end;
    out.resize(end);
    return out + "\u2026";
}

std::string reviewAnswerMessage(const std::string& answer)
{
    if (answer == "Success")
        return ZPLocalizedString("Review has been successfully posted");
    if (answer == "Successfully updated")
        return ZPLocalizedString("Review has been successfully updated");
    if (answer == "Failed")
        return ZPLocalizedString("There was an error while posting the review");
    // The service's own words are shown as they came, within a card's measure.
    return clippedText(answer, kMaximumReviewAnswerLength);
}

std::string starGlyph(bool lit)
{
    return lit ? "\u2605" : "\u2606";
}

ui::Image checkedBoxImage()
{
    static const ui::Image image = ui::Image::imageWithSVG(":/icons/repo-checked.svg", { 24, 24 });
    return image;
}

ui::Image uncheckedBoxImage()
{
    static const ui::Image image = ui::Image::imageWithSVG(":/icons/repo-unselected.svg", { 24, 24 });
    return image;
}

} // namespace tessaline
