// Names, developers, descriptions and sources from repositories and the web service, as the
// screens draw them: a direction override or an invisible character in them is written out
// visibly (as the console writes it), never obeyed, in every place a person meets them; a name
// written in a right-to-left script is drawn as it is.

#include "support/app/AppTestSupport.h"
#include "support/app/Packages.h"
#include "support/DatabaseStore.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"

#include "browse/SearchViewController.h"
#include "browse/SearchedRepoViewController.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/package/PackageDetailsViewController.h"
#include "kit/cells/PackageCell.h"
#include "manage/DeveloperDetailsViewController.h"
#include "manage/PackagesTableViewController.h"
#include "platform/DisplayText.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <functional>

using namespace tessaline;

namespace {

using tessaline::test::makePackage;

// What a hostile repository and service write: a right-to-left override that turns "kcart" into
// "track", isolates, marks and invisible characters around ordinary words.
const std::string kHostileName = "Hostile \u202Ekcart";
const std::string kHostileMaintainer = "Mal\u2066lory\u2069 Maker";
const std::string kHostileDescription = "Looks \u202Eesoht\u200B fine\u200F\u2060.";
const std::string kHostileSource = "Sou\u202Drce\u2068 of trust";
const std::string kHostileDeveloper = "Dev \u202Erepoleved";
const std::string kHostileBiography = "I write \u2067safe\u2069 tweaks\uFEFF.";
const std::string kHostileRepository = "Repo \u202Eyrotisoper";
const std::string kHostileRepositoryDescription = "The \u200Ebest\u061C repository";
// A name in Arabic, and a description in Hebrew: legitimate right-to-left text.
const std::string kArabicName = "Hostile \u0645\u0631\u062D\u0628\u0627";
const std::string kHebrewDescription = "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD";

// A label draws a zero width space as a place where a line may break, and adds its own inside
// words wider than itself.
constexpr char16_t kBreakOpportunity = 0x200B;

// The code points of a drawn text that reorder or hide what is drawn.
std::vector<char32_t> hiddenIn(const QString& text)
{
    std::vector<char32_t> found;
    for (const char32_t c : text.toUcs4()) {
        if (isHiddenForLabel(c))
            found.push_back(c);
    }
    return found;
}

class OutsideText : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessaline::test::resetScreenPreferences();
        auto& preferences = TessalinePersistentPreferences::sharedInstance();
        preferences.setValue("SearchQueryOption", Value(std::int64_t(0)));
        preferences.setValue("SearchDeveloper", Value(std::string()));
        store = tessaline::test::openDatabaseStore(folder.file("default.store"));
        ASSERT_TRUE(store);
        ObjectStore::setDefaultStore(store);

        ZPRSource source;
        source.location = "https://hostile.example/";
        source.name = kHostileSource;
        source.Description = kHostileDescription;
        auto hostile = makePackage("hostile", kHostileName, kHostileMaintainer);
        hostile.Description = kHostileDescription;
        hostile.sourceLocation = source.location;
        auto arabic = makePackage("arabic", kArabicName, "Ann Maker");
        arabic.Description = kHebrewDescription;
        ASSERT_FALSE(store->write([&](WriteTransaction& write) {
            write.add(source);
            write.add(hostile);
            write.add(arabic);
        }));

        // The service's developer and source directories answer with the same kind of names.
        server.Get("/tessalineapi/developers/devs.php", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"([{"developer":")" + kHostileDeveloper + R"(","twitter":"dev\u202ehandle","location":"Ci\u202ety","about":")"
                    + kHostileBiography + R"("}])",
                "application/json");
        });
        server.Get("/tessalineapi/reposearch/reposearch.php", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"([{"name":")" + kHostileRepository + R"(","url":"https://repo.example/","description":")"
                    + kHostileRepositoryDescription + R"(","maintainer":"Ma\u202eint","category":"Twe\u200baks"}])",
                "application/json");
        });
        server.start();
        setenv("TESSALINE_SERVICE_ORIGIN", server.origin().c_str(), 1);
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
    }
    void TearDown() override
    {
        EXPECT_TRUE(tessaline::test::runQueuedWork());
        tessaline::test::endApplication(delegate);
        ObjectStore::setDefaultStore(nullptr);
    }

    QWidget* windowWidget() const { return delegate->window->rootView()->widget(); }

    // Every text label of the window: none holds a character that would reorder or hide what it
    // draws, wherever it is (shown or not).
    ::testing::AssertionResult nothingDrawnObeysHiddenCharacters() const
    {
        for (const QLabel* label : windowWidget()->findChildren<QLabel*>()) {
            const auto found = hiddenIn(label->text());
            if (!found.empty())
                return ::testing::AssertionFailure() << "a label draws U+" << QString::number(uint(found.front()), 16).toUpper().toStdString() << ": "
                                                     << label->text().toStdString();
        }
        return ::testing::AssertionSuccess();
    }
    // A label that shows on screen draws exactly this text, or this text cut short.
    ::testing::AssertionResult shows(const std::string& text) const
    {
        const QString wanted = QString::fromStdString(text).remove(QChar(kBreakOpportunity));
        std::vector<std::string> seen;
        for (const QLabel* label : windowWidget()->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty())
                continue;
            QString drawn = label->text();
            drawn.remove(QChar(kBreakOpportunity));
            if (drawn == wanted || (drawn.endsWith(QChar(0x2026)) && wanted.startsWith(drawn.chopped(1))))
                return ::testing::AssertionSuccess();
            seen.push_back(drawn.toStdString());
        }
        auto failure = ::testing::AssertionFailure() << "no label shows \"" << text << "\"; shown:";
        for (const auto& line : seen)
            failure << "\n  " << line;
        return failure;
    }

    std::shared_ptr<SearchViewController> searchFor(const std::string& text)
    {
        tabs = tessaline::test::openTab(*delegate, ZPTabBarController::kSearchTab, navigation);
        auto screen = navigation ? std::dynamic_pointer_cast<SearchViewController>(navigation->topViewController()) : nullptr;
        if (!screen)
            return nullptr;
        QLineEdit* field = screen->searchBar()->widget()->findChild<QLineEdit*>();
        EXPECT_TRUE(field);
        if (!field)
            return nullptr;
        EXPECT_TRUE(tessaline::test::clickOnScreen(*screen->searchBar()));
        QTest::keyClicks(field, QString::fromStdString(text));
        return screen;
    }

    // The row of the search's package list that shows the package; -1 when none does.
    static long rowOf(SearchViewController& screen, const std::string& identifier)
    {
        auto table = screen.packagesTableView();
        for (long row = 0; row < table->numberOfRowsInSection(0); ++row) {
            auto cell = std::dynamic_pointer_cast<PackageCell>(table->cellForRowAtIndexPath({ 0, row }));
            if (cell && cell->packageIdentifier() == identifier)
                return row;
        }
        return -1;
    }

    tessaline::test::TemporaryFolder folder;
    std::shared_ptr<ObjectStore> store;
    std::shared_ptr<ZPTessaline> delegate;
    std::shared_ptr<ZPTabBarController> tabs;
    std::shared_ptr<ui::NavigationController> navigation;
    // Declared last: it stops, and its handlers end, before anything they use goes.
    tessaline::test::LoopbackServer server;
};

TEST_F(OutsideText, DirectionOverridesAndInvisibleCharactersAreShownNotObeyedWhereverTheyAreDrawn)
{
    auto search = searchFor("Hostile");
    ASSERT_TRUE(search);
    ASSERT_TRUE(ui::test::runUntil([&] {
        return search->packagesTableView()->numberOfRowsInSection(0) == 2 && search->developersArray().size() == 1
            && search->repositoriesArray().size() == 1;
    })) << "the search found nothing";
    // Each place a person reaches from the search, opened as a person opens it; back to the search
    // after each.
    struct Place {
        const char* name;
        std::function<void()> open;  // empty: the search screen itself
        std::vector<std::string> shown; // texts drawn there, written out
    };
    const std::vector<Place> places {
        { "search results: package rows, developer and source cards", nullptr,
            { "Hostile <U+202E>kcart", "Mal<U+2066>lory<U+2069> Maker", "Dev <U+202E>repoleved", "Repo <U+202E>yrotisoper",
                "The <U+200E>best<U+061C> repository", kArabicName, kHebrewDescription } },
        { "package details",
            [&] {
                ASSERT_TRUE(tessaline::test::clickRow(*search->packagesTableView(), { 0, rowOf(*search, "hostile") }));
                ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController()) != nullptr; }));
            },
            { "Hostile <U+202E>kcart", "Mal<U+2066>lory<U+2069> Maker", "Looks <U+202E>esoht\u200B fine<U+200F><U+2060>.", "Sou<U+202D>rce<U+2068> of trust" } },
        { "a list of all the packages found",
            [&] {
                ui::test::longPress(*search->packagesTitle(), 0.3);
                ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController()) != nullptr; }));
            },
            { "Hostile <U+202E>kcart", "Looks <U+202E>esoht\u200B fine<U+200F><U+2060>.", kArabicName } },
        { "the developer's page",
            [&] {
                ASSERT_TRUE(tessaline::test::clickRow(*search->developersTableView(), { 0, 0 }));
                ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<DeveloperDetailsViewController>(navigation->topViewController()) != nullptr; }));
            },
            { "Dev <U+202E>repoleved", "I write <U+2067>safe<U+2069> tweaks<U+FEFF>." } },
        { "the found source's page",
            [&] {
                ASSERT_TRUE(tessaline::test::clickRow(*search->repositoriesTableView(), { 0, 0 }));
                ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<SearchedRepoViewController>(navigation->topViewController()) != nullptr; }));
            },
            { "Repo <U+202E>yrotisoper", "The <U+200E>best<U+061C> repository" } },
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        if (place.open) {
            place.open();
            if (::testing::Test::HasFatalFailure())
                return;
            ASSERT_TRUE(tessaline::test::runUntilTransitionsEnded());
        }
        for (const auto& text : place.shown)
            EXPECT_TRUE(ui::test::runUntil([&] { return bool(shows(text)); }, 10)) << shows(text);
        EXPECT_TRUE(nothingDrawnObeysHiddenCharacters());
        if (place.open) {
            navigation->popViewControllerAnimated(false);
            ASSERT_TRUE(ui::test::runUntil([&] { return navigation->topViewController() == search; }));
        }
    }
}

} // namespace
