// Links of the application's own scheme, opened through the delegate as another program hands
// them over, against a real store and loopback repositories added through the real sources
// manager and pipeline.

#include <atomic>
#include "engine/sources/SourcesFixture.h"
#include "support/app/Alerts.h"
#include "support/app/AppTestSupport.h"

#include "kit/ErrorViewController.h"
#include "shell/tabbar/PlaceholderViewController.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "shell/urlscheme/ZPURLSchemeTask.h"
#include "browse/SearchViewController.h"
#include "details/package/PackageDetailsViewController.h"
#include "manage/SourceViewController.h"
#include "platform/net/PercentEncoding.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tessaline;

namespace {

class URLScheme : public test::SourcesTest {
protected:
    void SetUp() override
    {
        test::SourcesTest::SetUp();
        if (HasFatalFailure())
            return;
        setenv("TESSALINE_SERVICE_ORIGIN", test::kUnservedServiceOrigin, 1);
        test::setThemePreferences({});
        ZPPaletteManager::updatePaletteFromSettings();
        ZPURLSchemeTask::instance().reset();
        delegate = std::make_shared<ZPTessaline>();
        ZPTessaline::setSharedTessaline(delegate);
        delegate->window = std::make_shared<ui::Window>();
        delegate->window->setRootViewController(std::make_shared<PlaceholderViewController>("Root", "root"));
        delegate->window->makeKeyAndVisible();
        // Prompts of the sources manager (the plain-http warning) are recorded by the fixture.
    }
    void TearDown() override
    {
        dismissPresented();
        ZPURLSchemeTask::instance().reset();
        test::endApplication(delegate);
        test::SourcesTest::TearDown();
    }

    std::shared_ptr<ui::ViewController> presented() { return delegate->window->rootViewController()->presentedViewController(); }
    void dismissPresented()
    {
        if (!delegate || !delegate->window || !delegate->window->rootViewController())
            return;
        if (presented())
            delegate->window->rootViewController()->dismissViewControllerAnimated(false);
        ui::test::runUntil([&] { return !presented(); });
    }
    void open(const std::string& url)
    {
        dismissPresented();
        EXPECT_TRUE(delegate->openURL(url, ZPURLSource::OtherProcess)) << url;
        // A link is handled on the main thread: what it asks to show has been asked for once
        // the work queued with it has run.
        EXPECT_TRUE(test::runQueuedWork()) << url;
    }
    std::shared_ptr<ui::AlertController> alertShown()
    {
        ui::test::runUntil([&] { return std::dynamic_pointer_cast<ui::AlertController>(presented()) != nullptr; });
        return std::dynamic_pointer_cast<ui::AlertController>(presented());
    }
    static void choose(const std::shared_ptr<ui::AlertController>& alert, const std::string& title)
    {
        tessaline::test::chooseAlertAction(alert, title);
    }
    // The screen at the root of a presented navigation stack.
    template<typename Screen> std::shared_ptr<Screen> presentedScreen()
    {
        ui::test::runUntil([&] { return std::dynamic_pointer_cast<ui::NavigationController>(presented()) != nullptr; });
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(presented());
        if (!navigation || navigation->viewControllers().empty())
            return nullptr;
        return std::dynamic_pointer_cast<Screen>(navigation->viewControllers().front());
    }
    // Runs the "Continue" of the sources manager's plain-http warning, as the user would.
    void approvePlainHTTP()
    {
        ASSERT_TRUE(test::runMainLoopUntil([&] {
            std::lock_guard lock(m_promptsMutex);
            return !m_cards.empty();
        }));
        UserCardRequest card;
        {
            std::lock_guard lock(m_promptsMutex);
            card = m_cards.back();
            m_cards.clear();
        }
        EXPECT_EQ(card.title, "Warning");
        // Shown as the application shows a card, then its "Continue" clicked.
        delegate->presentCard(card.title, card.message, card.numberOfButtons, card.closeText, card.otherText, card.otherAction);
        std::shared_ptr<ErrorViewController> shown;
        ASSERT_TRUE(ui::test::runUntil([&] {
            auto window = ui::Window::keyWindow();
            shown = window ? std::dynamic_pointer_cast<ErrorViewController>(window->topPresentedViewController()) : nullptr;
            return shown && shown->otherButton();
        })) << "the warning's card never shows";
        ASSERT_TRUE(tessaline::test::clickOnScreen(*shown->otherButton()));
    }
    void addStoredPackage(const std::string& identifier, const std::string& location)
    {
        ZPRPackage package;
        package.identifier = identifier;
        package.name = identifier;
        package.version = "1.0";
        package.sourceLocation = location;
        ASSERT_FALSE(m_store->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));
    }

    std::shared_ptr<ZPTessaline> delegate;
};

} // namespace

TEST_F(URLScheme, SourceLinksAskToAddTheDecodedLocationAndMalformedLinksDoNothing)
{
    struct Case {
        std::string url;
        const char* offered; // nullptr: nothing happens
    } cases[] = {
        { "tessaline://add/repo=example.org/repo/", "https://example.org/repo/" },
        { "tessaline://add/repo=http://example.org/plain/", "http://example.org/plain/" },
        { "tessaline://add/repo=https%3A%2F%2Fexample.org%2Fencoded%2F", "https://example.org/encoded/" },
        { "tessaline://url/https://share.example/api/share#?source=https://example.org/shared/", "https://example.org/shared/" },
        { "tessaline://add/repo=example.org:8080/repo/", "https://example.org:8080/repo/" },
        { "tessaline://add/repo=https://[::1]:8443/", "https://[::1]:8443/" },
        // A known repository whatever its capitals.
        { "tessaline://add/repo=HTTP://APT.TheBigBoss.org/repofiles/cydia/", "http://apt.thebigboss.org/repofiles/cydia/" },
        // Cyrillic "а" and "р" among Latin letters: the alert names the host the requests ask for.
        { "tessaline://add/repo=http://r%D0%B0%D1%80ple.example/", "http://xn--rple-53d0h.example/" },
        // Addresses that read as another, or that would store a password.
        { "tessaline://add/repo=http://127.0.0.1:443@evil.example/", nullptr },
        { "tessaline://add/repo=https://user:secret@example.org/", nullptr },
        { "tessaline://add/repo=https://evil.example%23@good.example/", nullptr },
        { "tessaline://add/repo=javascript:alert(1)", nullptr },
        { "tessaline://add/repo=javascript%3Aalert(1)", nullptr },
        { "tessaline://add/repo=example.org:port/", nullptr },
        { "tessaline://add/repo=example.org:0/", nullptr },
        // A direction override would show the sentence of the alert reversed.
        { "tessaline://add/repo=%E2%80%AEgro.elpmaxe/", nullptr },
        { "tessaline://add/repo=example.org/%E2%80%AE/", nullptr },
        { "tessaline://add/example.org/repo/", nullptr },
        { "tessaline://add/repo=", nullptr },
        { "tessaline://add/repo=example.org/%zz/", nullptr },
        { "tessaline://add/repo=example.org%0A/injected", nullptr },
        { "tessaline://add/repo=example.org/\";reboot;\"", nullptr },
        { "tessaline://add/repo=ftp://example.org/", nullptr },
        { "tessaline://url/https://share.example/other#?source=example.org", nullptr },
        { "tessaline://unknown/repo=example.org", nullptr },
        { "tessaline://show/shared=Tessaline&name=Tool&repo=example.org", nullptr },
        { "tessaline://show/shared=Tessaline&name=Tool&bundleid=%G1&repo=example.org", nullptr },
        { "tessaline://developer", nullptr },
        { "tessaline://developer/developer=Jo", nullptr },
        { "tessaline://developer/developer=%FF%FE%FD", nullptr },
        { "tessaline:", nullptr },
        { "tessaline://add/repo=" + std::string(9000, 'a'), nullptr },
    };
    for (const auto& c : cases) {
        open(c.url);
        auto alert = std::dynamic_pointer_cast<ui::AlertController>(presented());
        if (!c.offered) {
            EXPECT_FALSE(presented()) << c.url;
            continue;
        }
        ASSERT_TRUE(alert) << c.url;
        EXPECT_EQ(alert->title(), "Add repository") << c.url;
        EXPECT_EQ(alert->message(), std::string("Would you like to add repository: ") + c.offered + " to Tessaline") << c.url;
        ASSERT_EQ(alert->actions().size(), 2u);
        EXPECT_EQ(alert->actions()[0].title, "Yes");
        EXPECT_EQ(alert->actions()[1].title, "No, thanks");
        choose(alert, "No, thanks");
        ASSERT_TRUE(ui::test::runUntil([&] { return !presented(); })) << c.url;
        ASSERT_TRUE(test::runQueuedWork()) << c.url;
    }
    EXPECT_TRUE(storedLocations().empty());
    EXPECT_TRUE(ZPPipelineManager::sharedManager().tasksArray().empty());
}

TEST_F(URLScheme, EscapeAnswersALinksAlertAsNo)
{
    for (const std::string url : { "tessaline://add/repo=example.org/escaped/", "tessaline://show/shared=Tessaline&name=Tool&bundleid=com.example.tool&repo=example.org/other/" }) {
        open(url);
        auto alert = alertShown();
        ASSERT_TRUE(alert) << url;
        ui::test::pressKey(*alert->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        EXPECT_TRUE(ui::test::runUntil([&] { return !presented(); })) << "Escape left the alert of " << url;
    }
    EXPECT_TRUE(storedLocations().empty());
    EXPECT_TRUE(ZPPipelineManager::sharedManager().tasksArray().empty());
}

TEST_F(URLScheme, YesAddsTheSourceThroughTheSourcesManagerAndAnExistingSourceOpensItsScreen)
{
    test::FixtureRepository repository({ "tool" });
    // Written without its trailing "/": the sources manager stores it with one.
    std::string link = "tessaline://add/repo=" + repository.location();
    link.pop_back();
    open(link);
    auto alert = alertShown();
    ASSERT_TRUE(alert);
    // Enter answers the question the link asked.
    ui::test::pressKey(*alert->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
    approvePlainHTTP();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return storedLocations() == std::vector<std::string> { repository.location() }; }));
    // The source is stored before its refresh is queued: wait for the index to be fetched.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return repository.firstRequestFor("/Packages").has_value(); }));
    waitForPipeline();

    for (const std::string& again : { link, "tessaline://add/repo=" + repository.location() }) {
        open(again);
        auto screen = presentedScreen<SourceViewController>();
        ASSERT_TRUE(screen) << again;
        EXPECT_EQ(screen->sourceLocation(), repository.location());
        EXPECT_TRUE(screen->isPresented());
        EXPECT_EQ(ZPURLSchemeTask::instance().sourceViewController(), screen);
        // Escape closes it as its close item would.
        ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
        EXPECT_TRUE(ui::test::runUntil([&] { return !presented(); })) << again;
    }
}

TEST_F(URLScheme, DeveloperLinksSearchTheDecodedName)
{
    delegate->reinitializeApplication();
    auto tabBar = std::dynamic_pointer_cast<ui::TabBarController>(delegate->tabController());
    ASSERT_TRUE(tabBar);
    struct Case {
        const char* url;
        const char* searched;
    } cases[] = {
        { "tessaline://developer/developer=John+Doe", "John Doe" },
        { "tessaline://developer/developer=Ren%C3%A9%20M%C3%BCller", "Ren\u00e9 M\u00fcller" },
        { "tessaline://developer/Jane+Roe%2B", "Jane Roe+" },
    };
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    for (const auto& c : cases) {
        tabBar->setSelectedIndex(ZPTabBarController::kFeaturedTab);
        preferences.setValue("SearchDeveloper", Value(std::string()));
        open(c.url);
        // The service finds nobody (none answers here): the search tab takes the name.
        ASSERT_TRUE(ui::test::runUntil([&] { return tabBar->selectedIndex() == ZPTabBarController::kSearchTab; })) << c.url;
        // The search screen takes the name over as it shows and searches it.
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabBar->viewControllers().at(ZPTabBarController::kSearchTab));
        ASSERT_TRUE(navigation);
        auto search = std::dynamic_pointer_cast<SearchViewController>(navigation->viewControllers().front());
        ASSERT_TRUE(search);
        EXPECT_TRUE(ui::test::runUntil([&] { return search->searchText() == std::optional<std::string>(c.searched); }))
            << c.url << " searched " << search->searchText().value_or("nothing");
        EXPECT_EQ(search->searchBar()->text(), c.searched) << c.url;
        EXPECT_EQ(preferences.stringForKey("SearchDeveloper"), "") << c.url;
    }
}

TEST_F(URLScheme, AShowLinkForAMissingSourceOpensThePackageOnceItsSourceIsRefreshed)
{
    test::FixtureRepository repository({ "com.example.tool" });
    const std::string link = "tessaline://show/shared=Tessaline&name=Snow+Day%20Tool&bundleid=COM.Example.Tool&repo=" + percentEncoded(repository.location());
    open(link);
    auto alert = alertShown();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Show package");
    EXPECT_EQ(alert->message(), "Would you like to add repository: " + repository.location() + " to Tessaline, in order to show package: Snow Day Tool");
    choose(alert, "Yes");
    ASSERT_TRUE(ui::test::runUntil([] { return ZPURLSchemeTask::instance().isWaitingForSource(); }));
    EXPECT_EQ(ZPURLSchemeTask::instance().awaitedSourceLocation(), repository.location());

    // Another source's update does not end the wait.
    NotificationCenter::defaultCenter().postOnMain(Notification { ZPRSourceUpdatedNotification, std::any(std::string("https://other.example/")), {} });
    NotificationCenter::defaultCenter().postOnMain(Notification { ZPRSourceUpdatedNotification, {}, {} });
    // Time for the updates to end the wait and show the package, had they been taken for its source's.
    ui::test::runFor(0.2);
    EXPECT_TRUE(ZPURLSchemeTask::instance().isWaitingForSource());
    EXPECT_FALSE(presented());

    approvePlainHTTP();
    auto details = presentedScreen<PackageDetailsViewController>();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->packageIdentifier(), "com.example.tool");
    EXPECT_TRUE(details->isComingFromURLScheme());
    ui::test::pressKey(*delegate->window->rootView(), ui::KeyPress::withKey(ui::KeyPress::Key::Escape));
    EXPECT_TRUE(ui::test::runUntil([&] { return !presented(); }));
    EXPECT_EQ(storedLocations(), std::vector<std::string> { repository.location() });
    EXPECT_FALSE(ZPURLSchemeTask::instance().isWaitingForSource());

    // The source is there now: the same link opens the package at once.
    open(link);
    details = presentedScreen<PackageDetailsViewController>();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->packageIdentifier(), "com.example.tool");
}

TEST_F(URLScheme, ShowLinksThatAreDeclinedFailOrNameNoKnownPackageEndQuietly)
{
    // "No, thanks": nothing added, nothing awaited.
    open("tessaline://show/shared=Tessaline&name=Tool&bundleid=tool&repo=https://127.0.0.1:9/declined/");
    auto alert = alertShown();
    ASSERT_TRUE(alert);
    choose(alert, "No, thanks");
    ASSERT_TRUE(ui::test::runUntil([&] { return !presented(); }));
    ASSERT_TRUE(test::runQueuedWork());
    EXPECT_FALSE(ZPURLSchemeTask::instance().isWaitingForSource());
    EXPECT_TRUE(storedLocations().empty());

    // The add fails (the owner refuses): the wait ends with it.
    TessalinePersistentPreferences::sharedInstance().setObject("AuthenticationForPackagesManagementTasks", true);
    std::atomic<bool> asked { false };
    OwnerAuthentication::setEvaluator([&asked](const std::string&, OwnerAuthentication::Completion done) {
        asked = true;
        done(OwnerAuthenticationResult::Failed);
    });
    open("tessaline://show/shared=Tessaline&name=Tool&bundleid=tool&repo=https://127.0.0.1:9/refused/");
    alert = alertShown();
    ASSERT_TRUE(alert);
    choose(alert, "Yes");
    // The owner is asked off the main thread: the setting stays on until the answer is in.
    EXPECT_TRUE(ui::test::runUntil([&] { return asked && !ZPURLSchemeTask::instance().isWaitingForSource(); }));
    EXPECT_TRUE(storedLocations().empty());
    TessalinePersistentPreferences::sharedInstance().setObject("AuthenticationForPackagesManagementTasks", false);

    // A stored source without the package (once the refreshes above are over, so that the
    // queue shows whether this link starts one).
    waitForPipeline();
    addStoredSource("https://known.example/");
    addStoredPackage("other.tool", "https://known.example/");
    open("tessaline://show/shared=Tessaline&name=Tool&bundleid=missing.tool&repo=https://known.example/");
    alert = alertShown();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Show package");
    EXPECT_EQ(alert->message(), "Package does not exist.");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "Close");
    EXPECT_TRUE(ZPPipelineManager::sharedManager().tasksArray().empty());
}
