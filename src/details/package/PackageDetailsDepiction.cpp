// The description and release notes of the package details screen, and the depictions that
// replace them: the native depiction of the package, or the page of one of the fixed repositories.

#include "details/package/PackageDetailsViewController.h"
#include "details/package/PackageDetailsSupport.h"

#include "kit/ZPSharedParts.h"
#include "kit/extensions/RichText.h"
#include "kit/extensions/ZPRemoteImage.h"
#include "details/depiction/DepictionText.h"
#include "details/depiction/FixedRepositoryDepiction.h"
#include "details/depiction/NativeDepiction.h"
#include "engine/sources/ZPRSources.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/ui/ExternalURL.h"

#include <algorithm>
#include <cctype>

namespace tessaline {

using namespace package_details;

// The description and the release notes, which a depiction may replace.
void PackageDetailsViewController::makeDepictionSection()
{
    m_descriptionTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_descriptionTitle->setText(ZPLocalizedString("Description"));
    m_descriptionLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_changelogTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_changelogTitle->setText(ZPLocalizedString("What's New"));
    m_changelogVersionLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_changelogContentLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
}

void PackageDetailsViewController::layoutDepiction(PackageDetailsPage& page)
{
    page.place(m_descriptionTitle, page.margin, page.inner, 28);
    page.y += 36;
    page.place(m_descriptionLbl, page.margin, page.inner, page.fitted(m_descriptionLbl, page.inner));
    page.y += m_descriptionLbl->frame().height + 30;

    if (m_cydiaPackageHaveChangelog) {
        page.place(m_changelogTitle, page.margin, page.inner, 28);
        page.y += 36;
        page.place(m_changelogVersionLbl, page.margin, page.inner, 20);
        page.y += 26;
        page.place(m_changelogContentLbl, page.margin, page.inner, page.fitted(m_changelogContentLbl, page.inner));
        page.y += m_changelogContentLbl->frame().height + 30;
    }
}

void PackageDetailsViewController::getSileoDepiction()
{
    // One document per screen: reloads of the screen reuse what it applied.
    if (m_depictionRequests > 0)
        return;
    ++m_depictionRequests;
    auto weak = weakSelf();
    loadNativeDepiction(stringFor("sileoDepiction"), [weak](std::optional<NativeDepiction> depiction) {
        // Still on the transfer's queue: the release notes are read here, away from the window.
        DepictionText changelog;
        if (depiction && !depiction->changelog.empty())
            changelog = depictionChangelogText(depiction->changelog);
        performOnMainThread([weak, depiction = std::move(depiction), changelog = std::move(changelog)] {
            auto screen = weak.lock();
            if (!screen)
                return;
            if (depiction)
                screen->applyNativeDepiction(*depiction, changelog);
            else
                // Unreachable or not a depiction: the repository's own page may still say more.
                screen->getHtmlPageForCydiaPackage();
        });
    });
}

void PackageDetailsViewController::applyNativeDepiction(const NativeDepiction& depiction, const DepictionText& changelog)
{
    auto weak = weakSelf();
    m_hideBannerPlaceholder = !depiction.headerImage;
    if (depiction.headerImage) {
        fetchRemoteImage(*depiction.headerImage, kMaximumImageBytes, bannerArrived(weak));
    }
    if (!depiction.changelog.empty()) {
        m_cydiaPackageHaveChangelog = true;
        m_changelogContentLbl->setAttributedTextFromHTML(changelog.content);
        m_changelogVersionLbl->setText(stringFor("version"));
    } else if (depiction.hasChangelogTab) {
        m_cydiaPackageHaveChangelog = false;
    }
    if (depiction.releaseNotesPage)
        loadReleaseNotesPage(*depiction.releaseNotesPage, [weak](std::optional<std::string> notes, bool failed) {
            performOnMainThread([weak, notes = std::move(notes), failed] {
                auto screen = weak.lock();
                if (!screen)
                    return;
                if (failed) {
                    // The page could not be had: the package's own texts stand.
                    screen->getPackageInformation();
                    screen->setContent();
                } else if (!notes) {
                    // A page with nothing newer than the initial release has no changes to tell.
                    screen->m_cydiaPackageHaveChangelog = false;
                    screen->setContent();
                } else {
                    screen->setCydiaPackageInfoFromDict({ { "whatsNew", *notes } });
                }
            });
        });
    setCydiaPackageInfoFromDict(depiction.packageInfo());
}

void PackageDetailsViewController::getHtmlPageForCydiaPackage()
{
    if (m_htmlDepictionRequests > 0 || !fixedRepositoryForSource(stringFor("sourceLocation")))
        return;
    if (const auto source = ZPRSources::sharedSources().sourceWithLocation(stringFor("sourceLocation")); source && source->isUsingInfoJson.value_or(false))
        return;
    ++m_htmlDepictionRequests;
    auto weak = weakSelf();
    loadFixedRepositoryDepiction(m_packageDictionary, [weak](FixedRepositoryDepiction depiction) {
        performOnMainThread([weak, depiction = std::move(depiction)] {
            auto screen = weak.lock();
            if (!screen)
                return;
            for (int i = 0; i < depiction.failedSecondaryPages; ++i)
                screen->getPackageInformation();
            switch (depiction.end) {
            case FixedRepositoryDepiction::End::Applied:
                // The page's text was read from its HTML once; read again as Markdown, text
                // such as "<b>" that the page escaped would turn into markup.
                screen->setCydiaPackageInfoFromDict(depiction.result, true);
                break;
            case FixedRepositoryDepiction::End::PageMissing:
                screen->m_screenshotRetrievingFail = false;
                screen->setContent();
                break;
            case FixedRepositoryDepiction::End::NoData:
                screen->getPackageInformation();
                break;
            }
        });
    });
}

void PackageDetailsViewController::showDepictionDescription()
{
    if (!m_depictionDescription || m_depictionDescriptionShown)
        return;
    if (m_preparedDescription) {
        if (m_preparedDescription->rich)
            m_descriptionLbl->setAttributedTextFromHTML(m_preparedDescription->content);
        else
            m_descriptionLbl->setText(m_preparedDescription->content);
        m_depictionDescriptionShown = true;
        return;
    }
    // Converting the text may take long for a large or hostile one: it is done on a background
    // queue while the label keeps what it showed, and the page is laid out again when it comes.
    if (m_descriptionPreparing)
        return;
    m_descriptionPreparing = true;
    const std::uint64_t preparation = ++m_descriptionPreparation;
    auto weak = weakSelf();
    prepareDepictionText(
        [source = *m_depictionDescription, isText = m_depictionDescriptionIsText] {
            return isText ? depictionTextFromPlainText(source) : depictionTextFromMarkdown(source);
        },
        [weak, preparation](DepictionText text) {
            auto screen = weak.lock();
            // A screen that went away, or a description replaced since, takes nothing.
            if (!screen || preparation != screen->m_descriptionPreparation)
                return;
            screen->m_descriptionPreparing = false;
            screen->m_preparedDescription = std::make_shared<const DepictionText>(std::move(text));
            screen->showDepictionDescription();
            screen->layout();
        });
}

void PackageDetailsViewController::setCydiaPackageInfoFromDict(const Dictionary& info, bool descriptionIsText)
{
    if (const auto found = info.find("name"); found != info.end() && found->second.isString() && !found->second.stringValue().empty())
        m_nameLbl->setText(found->second.stringValue());
    if (info.count("price"))
        updateGetButtonTitle();
    if (const auto found = info.find("description"); found != info.end() && found->second.isString()) {
        // The same text again (a depiction applied a second time) keeps what is shown or
        // under way; another one replaces it.
        if (m_depictionDescription != found->second.stringValue() || m_depictionDescriptionIsText != descriptionIsText) {
            m_depictionDescription = found->second.stringValue();
            m_depictionDescriptionIsText = descriptionIsText;
            m_preparedDescription.reset();
            m_depictionDescriptionShown = false;
            m_descriptionPreparing = false;
            ++m_descriptionPreparation;
            showDepictionDescription();
        }
    }
    if (const auto found = info.find("whatsNew"); found != info.end() && found->second.isString()) {
        m_cydiaPackageHaveChangelog = true;
        // Plain text needs no conversion; only its length is bounded, for the label's sake.
        m_changelogContentLbl->setText(depictionTextFromPlainText(found->second.stringValue()).content);
        m_changelogVersionLbl->setText(stringFor("version"));
    }
    if (const auto found = info.find("screenshots"); found != info.end() && found->second.array()) {
        const auto current = m_packageDictionary.find("screenshots");
        // The same list keeps its cached files; a new one is downloaded and cached anew.
        if (current == m_packageDictionary.end() || !(current->second == found->second)) {
            m_packageDictionary["screenshots"] = found->second;
            m_packageDictionary["screenshotsLocalPaths"] = Array();
            loadScreenshots();
        }
    }
    setContent();
}

void PackageDetailsViewController::openLink(const std::string& url)
{
    // Web links open in the in-app browser, mail links in the desktop's mail program; the
    // rich text keeps no other kind, and any that reaches here anyway is not followed.
    if (!isFollowableLink(url))
        return;
    const std::string target = url.substr(std::min(url.size(), url.find_first_not_of(" \t\r\n")));
    std::string scheme = target.substr(0, target.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme == "mailto") {
        ui::openMailURL(target);
        return;
    }
    pushBrowser(stringWithFormatArguments(ZPLocalizedString("%@'s Link"), { m_nameLbl->text() }), target);
}

} // namespace tessaline
