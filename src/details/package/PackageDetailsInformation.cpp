// The information section of the package details screen (version, size, developer,
// compatibility, dependencies, ... with the buttons under them) and the repository card.

#include "details/package/PackageDetailsViewController.h"
#include "details/package/PackageDetailsSupport.h"

#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"
#include "engine/sources/ZPRSources.h"
#include "framework/data/DateFormatter.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "kit/cells/RowIcons.h"

#include <QImage>

#include <algorithm>
#include <cctype>

namespace tessaline {

using namespace package_details;

namespace {

// A number as the platform's integer reading of a string does: leading digits, saturating.
std::uint64_t byteCount(const std::string& text)
{
    // Digits are read until the first character that is not one, so "1536 bytes" gives 1536. Text
    // that is empty or starts with anything but blanks, one plus sign and digits gives 0; a minus
    // sign is not accepted, so "-5" gives 0 too.
    std::uint64_t value = 0;
    size_t at = 0;
    // The cast keeps isspace defined for bytes above 127, which are negative where char is signed.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    if (at < text.size() && text[at] == '+')
        ++at;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const unsigned digit = unsigned(text[at] - '0');
        // The test runs before the multiplication, so the sum never wraps. With
        // 1844674407370955161 read so far, a next digit 5 still fits and gives exactly UINT64_MAX;
        // a 6 lowers the limit to 1844674407370955160 and the function returns UINT64_MAX at once.
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Joins the entries of an array value, one to a line. A value that is not an array, or an empty
// array, gives an empty string, which fillInformationRows takes as the sign to show its "No ..."
// text.
std::string lines(const Value& list)
{
    std::string text;
    if (const auto* entries = list.array())
        for (const auto& entry : *entries) {
            // The break goes in front of an entry, so the text never ends in one. The test is on
            // the text, not the index: empty entries at the start add no blank line.
            if (!text.empty())
                text += "\n";
            text += entry.stringValue();
        }
    return text;
}

} // namespace

// The information rows, each a caption and its value, with the buttons under them.
void PackageDetailsViewController::makeInformationSection()
{
    m_informationsTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_informationsTitle->setText(ZPLocalizedString("Information"));
    m_installedFilesBtn = makeButton(ZPLocalizedString("See installed files"));
    // The order here is the order on screen, because the layout walks the rows as they were added.
    // The keys are what fillInformationRows looks up, and it expects to find each one, so a key
    // may be renamed or removed only together with its use there and in showInformationRows.
    const std::pair<const char*, const char*> rows[] = {
        { "developer", "Developer" },
        { "size", "Size" },
        { "compatibility", "Compatibility" },
        { "dependencies", "Dependencies" },
        { "conflicts", "Conflicts" },
        { "postInstallAction", "Post-install action" },
        { "date", "Date" },
        { "beta", "Beta" },
    };
    for (const auto& [key, caption] : rows) {
        PackageInformationRow row { key, makeLabel(ui::Font::systemFontOfSize(15)), makeLabel(ui::Font::systemFontOfSize(15), 0),
            std::make_shared<ui::View>() };
        row.caption->setText(ZPLocalizedString(caption));
        row.value->setTextAlignment(ui::TextAlignment::Right);
        m_informationRows.push_back(row);
    }
    // One flag for each row at the same index, so this has to follow the loop that adds the rows.
    // All rows count as shown until showInformationRows decides otherwise.
    m_informationRowShown.assign(m_informationRows.size(), true);
    m_developerWebsiteBtn = makeButton(ZPLocalizedString("Developer Website"));
    m_donateBtn = makeButton(ZPLocalizedString("Donate"));
}

// Works down the page by adding the height of each piece plus its gap to page.y: 28 + 8 for the
// title, 32 + 10 for a button. Anything hidden skips both its placing and its step, so what
// follows moves up. The hidden states and row flags must therefore be settled by
// showInformationRows before this runs.
void PackageDetailsViewController::layoutInformation(PackageDetailsPage& page)
{
    page.place(m_informationsTitle, page.margin, page.inner, 28);
    page.y += 36;
    if (!m_installedFilesBtn->isHidden()) {
        page.place(m_installedFilesBtn, page.margin, page.inner, 32);
        m_installedFilesBtn->setCornerRadius(10);
        page.y += 42;
    }
    // Captions get 40 percent of the width, up to 180 points: an inner width of 400 gives 160, and
    // from 450 upwards it stays at 180 while the values take the rest.
    const double captionWidth = std::min(180.0, page.inner * 0.4);
    for (size_t i = 0; i < m_informationRows.size(); ++i) {
        if (!m_informationRowShown[i])
            continue;
        const auto& row = m_informationRows[i];
        // A value can run over several lines, as the dependencies do, so its height is measured
        // for the width it will get. The minimum of 20 matches the caption's height and keeps a
        // row with an empty value from collapsing.
        const double valueHeight = std::max(20.0, page.fitted(row.value, page.inner - captionWidth));
        page.place(row.caption, page.margin, captionWidth, 20);
        page.place(row.value, page.margin + captionWidth, page.inner - captionWidth, valueHeight);
        page.y += valueHeight + 10;
        page.place(row.separator, page.margin, page.inner, 1);
        // One point for the separator and 10 below it. A row with a single line of 20 thus takes
        // 20 + 10 + 11 = 41 points.
        page.y += 11;
    }
    page.place(m_developerWebsiteBtn, page.margin, page.inner, 32);
    m_developerWebsiteBtn->setCornerRadius(10);
    page.y += 42;
    if (!m_donateBtn->isHidden()) {
        page.place(m_donateBtn, page.margin, page.inner, 32);
        m_donateBtn->setCornerRadius(10);
        page.y += 42;
    }
    page.y += 20;
}

// Writes the text of every row, shown or not; showInformationRows decides on visibility
// separately. The rows must have been made by makeInformationSection first, since the lookup below
// does not expect a missing key.
void PackageDetailsViewController::fillInformationRows(const std::string& developer)
{
    // Returns a reference to the stored row rather than a copy.
    auto row = [this](const std::string& key) -> PackageInformationRow& {
        return *std::find_if(m_informationRows.begin(), m_informationRows.end(), [&](const auto& r) { return r.key == key; });
    };
    row("developer").value->setText(developer);
    // The size arrives as text and is parsed to a number before it is formatted. Without a size
    // the row stays blank, so that it does not claim zero bytes.
    row("size").value->setText(hasValue("size") ? byteCountString(byteCount(stringFor("size"))) : std::string());

    auto& compatibility = row("compatibility");
    const bool hasMinimum = hasValue("minosversion");
    const bool hasMaximum = hasValue("maxosversion");
    // The caption is set back on each fill, because an earlier one may have left "Minimum OS" or
    // "Maximum OS" in it.
    compatibility.caption->setText(ZPLocalizedString("Compatibility"));
    if (hasMinimum && hasMaximum)
        compatibility.value->setText(stringWithFormatArguments("iOS %@ - %@", { stringFor("minosversion"), stringFor("maxosversion") }));
    else if (hasMinimum || hasMaximum) {
        // Exactly one limit is known here, so hasMinimum alone picks both the caption and the key.
        // A minimum of 13.0 and no maximum reads "Minimum OS" and "iOS 13.0"; with a maximum of
        // 14.5 as well, the branch above gives "iOS 13.0 - 14.5".
        compatibility.caption->setText(ZPLocalizedString(hasMinimum ? "Minimum OS" : "Maximum OS"));
        compatibility.value->setText(stringWithFormatArguments("iOS %@", { stringFor(hasMinimum ? "minosversion" : "maxosversion") }));
    } else
        compatibility.value->setText(ZPLocalizedString("Nothing specified"));
    compatibility.caption->setAdjustsFontSizeToFitWidth(true);
    compatibility.value->setAdjustsFontSizeToFitWidth(true);

    // A missing key and a value that is not a list both come out as an empty string, so the
    // callers need only one test for their fallback text.
    auto listed = [this](const std::string& key) {
        const auto found = m_packageDictionary.find(key);
        return found == m_packageDictionary.end() ? std::string() : lines(found->second);
    };
    const std::string dependencies = listed("dependencies");
    row("dependencies").value->setText(dependencies.empty() ? ZPLocalizedString("No dependencies") : dependencies);
    const std::string conflicts = listed("conflicts");
    row("conflicts").value->setText(conflicts.empty() ? ZPLocalizedString("No conflicts") : conflicts);
    row("postInstallAction").value->setText(hasValue("postinstallaction") ? capitalized(stringFor("postinstallaction")) : ZPLocalizedString("Nothing"));

    std::string date;
    // A value of another type is passed over and leaves the text empty, which ends as "None"
    // below.
    if (const auto found = m_packageDictionary.find("date"); found != m_packageDictionary.end() && found->second.isDate())
        date = DateFormatter("MM/dd/yyyy").stringFromDate(*found->second.date());
    // The first day of 1970 is what a zero timestamp formats to, so it counts as no date. The
    // comparison is on the formatted text: a change of the pattern above has to be made in this
    // string too.
    row("date").value->setText(date.empty() || date == "01/01/1970" ? ZPLocalizedString("None") : date);
    // The text is fixed because the row is only shown for packages with isBeta set.
    row("beta").value->setText(ZPLocalizedString("Yes"));
}

// The rows and buttons of the information section the package has; hidden ones take no space.
void PackageDetailsViewController::showInformationRows()
{
    m_installedFilesBtn->setHidden(!boolFor("isInstalled"));
    for (size_t i = 0; i < m_informationRows.size(); ++i) {
        const std::string& key = m_informationRows[i].key;
        // The rows a package may lack; every other row has a fallback text.
        const bool shown = key == "beta" ? boolFor("isBeta") : true;
        // The flag and the three hidden states must agree: the layout and visibleInformationRows
        // read the flag, while the views follow their own state. The separator is hidden with its
        // row, or a stray line would remain.
        m_informationRowShown[i] = shown;
        m_informationRows[i].caption->setHidden(!shown);
        m_informationRows[i].value->setHidden(!shown);
        m_informationRows[i].separator->setHidden(!shown);
    }
    m_donateBtn->setHidden(!hasValue("donateLink"));
}

// The rows come back in screen order as copies, but their pointers still lead to the labels on
// screen, so a change made through them is visible.
std::vector<PackageInformationRow> PackageDetailsViewController::visibleInformationRows() const
{
    std::vector<PackageInformationRow> shown;
    for (size_t i = 0; i < m_informationRows.size(); ++i)
        if (m_informationRowShown[i])
            shown.push_back(m_informationRows[i]);
    return shown;
}

// A hidden row counts as missing: asking for "beta" on a package that is not a beta gives nullopt,
// just as an unknown key does.
std::optional<PackageInformationRow> PackageDetailsViewController::informationRow(const std::string& key) const
{
    for (const auto& row : visibleInformationRows())
        if (row.key == key)
            return row;
    return std::nullopt;
}

void PackageDetailsViewController::seeInstalledFiles()
{
    if (auto navigator = ZPNavigator::shared())
        push(navigator->installedFilesScreen(m_packageIdentifier));
}

// The layout gives this button its place whether or not the package has a website, so a press
// without one is answered with a card.
void PackageDetailsViewController::developerWebsite()
{
    const std::string developer = developerName();
    if (hasValue("website")) {
        pushBrowser(stringWithFormatArguments(ZPLocalizedString("%@'s website"), { developer }), stringFor("website"));
        return;
    }
    showCard(ZPLocalizedString("No Website Link"), stringWithFormatArguments(ZPLocalizedString("%@ hasn't provided a website link"), { developer }));
}

void PackageDetailsViewController::donate()
{
    const std::string developer = developerName();
    // The button is hidden while there is no link, but the link is tested again here, at the
    // moment of the call, and a card explains its absence.
    if (hasValue("donateLink")) {
        pushBrowser(stringWithFormatArguments(ZPLocalizedString("%@'s Donate Link"), { developer }), stringFor("donateLink"));
        return;
    }
    showCard(ZPLocalizedString("No Donate Link"), ZPLocalizedString("This feature is not supported by this repository"));
}

void PackageDetailsViewController::makeRepositorySection()
{
    m_repositoryTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_repositoryTitle->setText(ZPLocalizedString("Repository"));
    m_repositoryIconImageView = std::make_shared<ui::ImageView>();
    m_repositoryIconImageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_repositoryNameLbl = makeLabel(ui::Font::boldSystemFontOfSize(17));
    m_repositoryDescriptionLbl = makeLabel(ui::Font::systemFontOfSize(14), 3);
}

void PackageDetailsViewController::layoutRepository(PackageDetailsPage& page)
{
    page.place(m_repositoryTitle, page.margin, page.inner, 28);
    page.y += 36;
    page.place(m_repositoryIconImageView, page.margin, 60, 60);
    // The radius is a fixed share of the icon's side, here about 13.4 points, so both numbers 60
    // have to change with the icon's size.
    m_repositoryIconImageView->setCornerRadius(60 * 0.2237);
    // The text column starts 76 points in, 60 for the icon and 16 for the gap, and is narrowed by
    // the same amount so that it ends at the right margin.
    m_repositoryNameLbl->setFrame({ page.margin + 76, page.y + 4, page.inner - 76, 22 });
    m_repositoryDescriptionLbl->setFrame({ page.margin + 76, page.y + 28, page.inner - 76, 36 });
    // The description ends 64 points down, a little below the icon, so 70 clears both; the other
    // 30 separate the next section.
    page.y += 70 + 30;
}

// Tells three cases apart: a source still known at the package's location, the "DPKG" marker, and
// anything else, which is shown as a removed source. The source list is asked first, so a match
// there wins over the marker.
void PackageDetailsViewController::fillRepositoryCard()
{
    const std::string sourceLocation = stringFor("sourceLocation");
    // An empty location is not looked up and ends in the removed source case.
    const auto source = sourceLocation.empty() ? std::nullopt : ZPRSources::sharedSources().sourceWithLocation(sourceLocation);
    if (source) {
        RowIcons::showSourceIcon(m_repositoryIconImageView, sourceLocation, { 60, 60 });
        m_repositoryNameLbl->setText(source->name.value_or(""));
        m_repositoryDescriptionLbl->setText(source->Description.value_or(""));
    } else if (sourceLocation == "DPKG") {
        // The icon view is reused between fills, so what an earlier showSourceIcon began for it is
        // cancelled before the bundled image goes in.
        RowIcons::cancel(m_repositoryIconImageView);
        m_repositoryIconImageView->setImage(resourceImage("iTunesArtwork.png"));
        m_repositoryNameLbl->setText("DPKG");
        m_repositoryDescriptionLbl->setText(ZPLocalizedString("This package has been installed through another package manager"));
    } else {
        RowIcons::cancel(m_repositoryIconImageView);
        m_repositoryIconImageView->setImage(resourceImage("iTunesArtwork.png"));
        m_repositoryNameLbl->setText(ZPLocalizedString("Removed Source"));
        m_repositoryDescriptionLbl->setText(ZPLocalizedString("The source of this package has been removed"));
    }
}

} // namespace tessaline
