// Links in a package's description and release notes read on every style: Qt would draw them in
// its own link blue, which on a dark page reads at about 2:1.

#include "DetailsTestSupport.h"
#include "details/package/PackageDetailsViewController.h"
#include "platform/Reachability.h"
#include "platform/ui/Harness.h"
#include "support/app/AppTestSupport.h"
#include "support/app/Contrast.h"

#include <QLabel>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace tessaline;

namespace {

// The colour the label draws `fragment` of its rich text in.
QColor drawnColourOf(ui::Label& label, const QString& fragment)
{
    // The label's text is read from the first QLabel inside its widget; without one the result is
    // an invalid colour, which the test's isValid check turns into a failure.
    auto* shown = label.widget()->findChild<QLabel*>();
    if (!shown)
        return {};
    QTextDocument document;
    document.setHtml(shown->text());
    const QTextCursor found = document.find(fragment);
    if (found.isNull())
        return {};
    QTextCursor inside(&document);
    // A cursor's charFormat describes the character before it, so the position is one past the
    // match's start. In "Read the guide first." the match starts at 5: position 6 reads the "t",
    // while 5 would read the unlinked space before it.
    inside.setPosition(found.selectionStart() + 1);
    // Text with no foreground of its own gives the default brush's black, which is still a valid
    // colour.
    return inside.charFormat().foreground().color();
}

TEST(DescriptionLinks, ReadOnTheLightAndTheDarkStyles)
{
    Reachability::setTestFlags(Reachability::Reachable | Reachability::IsDirect);
    test::SeededStore seeded;
    ZPRPackage package;
    package.identifier = "com.example.linked";
    package.name = "Linked Tweak";
    package.maintainer = "Jane Maintainer";
    package.version = "1.0";
    package.Description = "Control description.";
    package.sourceLocation = "https://repo.example/";
    seeded.add(package);

    for (const std::uint64_t style : { 0u, 1u, 2u, 3u }) {
        SCOPED_TRACE("style " + std::to_string(style));
        test::activateStyleFromSettings(style);
        // A new screen is made after each style is activated, so nothing carries over from the
        // previous style.
        auto screen = std::make_shared<PackageDetailsViewController>();
        screen->setPackageIdentifier(package.identifier);
        test::PushedScreen pushed(screen);
        screen->setCydiaPackageInfoFromDict({ { "description", "Read [the guide](https://example.org/guide) first." } });
        // The description is prepared asynchronously; reading the label sooner could find text
        // without the link.
        ASSERT_TRUE(ui::test::runUntil([&] { return !screen->isDepictionDescriptionPending(); }));

        const QColor link = drawnColourOf(*screen->descriptionLbl(), "the guide");
        ASSERT_TRUE(link.isValid());
        const ui::Color page = screen->view()->backgroundColor();
        // 4.5 is the WCAG AA minimum for normal-size text; the page's alpha is left out of the
        // comparison.
        EXPECT_GE(test::contrastRatio(link, QColor::fromRgbF(page.red, page.green, page.blue)), 4.5)
            << link.name().toStdString() << " on the page";
        EXPECT_NE(drawnColourOf(*screen->descriptionLbl(), "first"), link) << "the text around it is no link";
    }
    test::activateStyleFromSettings(0);
    Reachability::setTestFlags(std::nullopt);
}

} // namespace
