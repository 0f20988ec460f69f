// Ratings and reviews against a stand-in of the maker's service on loopback: the rating row of
// the details screen, the review form (stars, limits, support requests, what is sent), the
// list of all reviews, the full review and its votes and replies.

#include "DetailsTestSupport.h"

#include "account/AllReviewsViewController.h"
#include "account/LeaveReviewViewController.h"
#include "kit/ErrorViewController.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/parsing/ZPParsingUtility.h"
#include "details/package/PackageDetailsViewController.h"
#include "platform/Keychain.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Harness.h"
#include "support/LoopbackServer.h"
#include "support/TemporaryFolder.h"
#include "support/app/AppTestSupport.h"
#include "support/app/Contrast.h"
#include "support/app/Pictures.h"
#include "webservices/keychain/ZPKeychainBindings.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QTest>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace tessaline;

namespace {

// Primary key of the package record used in these tests. Adding a second package under it changes
// that same record, which lets a test turn a package from not installed to installed while a
// screen is open.
constexpr const char* kIdentifier = "com.example.rated";
// Posts to this path carry their values in the query string, while votes and replies to kReply
// travel in a POST body. That is why rating tests look at `sent.query` and reply tests compare raw
// bodies.
constexpr const char* kRate = "/tessalineapi/ratings/rate.php";
constexpr const char* kReviews = "/tessalineapi/ratings/reviews.php";
constexpr const char* kReply = "/tessalineapi/ratings/reply.php";

// Leaves `myRating` unset, so a rating found later was written by the code under test. The
// maintainer is a bare name without a mail address; the last test builds its own record to cover
// the "Name <mail>" form.
ZPRPackage ratedPackage(bool installed)
{
    ZPRPackage package;
    package.identifier = kIdentifier;
    package.name = "Rated Tweak";
    package.maintainer = "Jane Maintainer";
    package.version = "1.0";
    package.Description = "Something to rate";
    package.sourceLocation = "https://repo.example/";
    package.isInstalled = installed;
    return package;
}

// Keeps the order in which the alert holds its actions. Comparing the whole list catches a
// missing, an added and a moved action alike.
std::vector<std::string> actionTitles(const ui::AlertController& alert)
{
    std::vector<std::string> out;
    for (const auto& action : alert.actions())
        out.push_back(action.title);
    return out;
}

// Stands in for the details screen as the form's delegate. A finished post shows up as a rise in
// `updates`, and a review held back as a support request lands in `warnings` with the words and
// stars the form had at that moment.
class RecordingDelegate : public LeaveReviewDelegate {
public:
    void updateRatingInfo() override { ++updates; }
    void showReviewWarningWithTitle(const std::string& title, const std::string& text, std::optional<std::int64_t> rate) override
    {
        warnings.push_back({ title, text, rate });
    }
    struct Warning {
        std::string title, text;
        std::optional<std::int64_t> rate;
    };
    int updates = 0;
    std::vector<Warning> warnings;
};

// The service origin, the keychain backend and the interface style are shared by the whole
// process, so they are set before each test and the origin and style are put back after it.
// googletest builds a new fixture object per test, which gives each one its own server, store and
// keychain folder.
class Reviews : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::activateStyleFromSettings(0);
        // The last argument replaces a value that is already set. Tests that start a server of
        // their own call setenv again after this, and from then on `service` sees none of their
        // requests.
        setenv("TESSALINE_SERVICE_ORIGIN", service.url("").c_str(), 1);
        // Account names go to a file inside the temporary folder. The backend has to be in place
        // before `signOut()`, which already works on the keychain.
        Keychain::setBackend(Keychain::fileBackend(keychainFolder.path().string()));
        signOut();
        service.page("/tessalineapi/ratings/rating.php", "{\"rating\":4}", "application/json");
        // "Success" is the answer the form turns into "Review has been successfully posted". A
        // test that needs a refusal, a delay or an error page runs a server of its own.
        service.page(kRate, "Success", "text/plain");
    }
    // googletest calls this before the fixture's members are destroyed, so the keychain folder
    // still exists while the account is removed. Moving the origin away keeps later code from
    // calling a server that is about to stop.
    void TearDown() override
    {
        signOut();
        test::activateStyleFromSettings(0);
        setenv("TESSALINE_SERVICE_ORIGIN", test::kUnservedServiceOrigin, 1);
    }
    void signIn(const std::string& name) { ZPKeychainBindings::sharedKeychainBindings().setObject(name, "username"); }
    void signOut() { ZPKeychainBindings::sharedKeychainBindings().removeObjectForKey("username"); }
    // Reads the record afresh on each call, so it shows what was written and not what a screen
    // displays. The record is dereferenced unchecked: call `details()` or `form()` first so that
    // it exists. An empty result means the package was never rated.
    std::optional<std::int64_t> storedRating()
    {
        return seeded.store->objectForPrimaryKey<ZPRPackage>(Value(std::string(kIdentifier)))->myRating;
    }
    // The record is stored before the screen learns its identifier. The screen comes back unshown;
    // the caller puts it in a window and must do so before tapping its controls.
    std::shared_ptr<PackageDetailsViewController> details(bool installed)
    {
        seeded.add(ratedPackage(installed));
        auto screen = std::make_shared<PackageDetailsViewController>();
        screen->setPackageIdentifier(kIdentifier);
        return screen;
    }
    // Stores the package as installed, since a package that is not installed gets a card asking to
    // install it instead of this form. Calling it again in a loop writes the same record again
    // without a rating of its own.
    std::shared_ptr<LeaveReviewViewController> form(const std::shared_ptr<LeaveReviewDelegate>& delegate)
    {
        seeded.add(ratedPackage(true));
        auto made = std::make_shared<LeaveReviewViewController>();
        made->setPackageIdentifier(kIdentifier);
        made->setDelegate(delegate);
        return made;
    }

    // Logs requests by path: `count(path)` tells how many came and `requests(path)` gives them in
    // order of arrival. The log runs through the whole test, so a test that posts twice has to
    // compare with an earlier count.
    test::HeaderLoggingServer service;
    test::SeededStore seeded;
    test::TemporaryFolder keychainFolder;
};

TEST_F(Reviews, ThirdStarOfAnInstalledPackageLightsStoresAndSendsThree)
{
    signIn("alice");
    auto screen = details(true);
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 800, 2400 });
    ui::test::tap(*screen->ratingButtons()[2]);
    // Index 2 is the third star, so the rating is the index plus one. Stars 0, 1 and 2 must be lit
    // and 3 and 4 dark.
    for (std::size_t star = 0; star < 5; ++star)
        EXPECT_EQ(screen->ratingButtons()[star]->currentTitle(), starGlyph(star < 3)) << star;
    EXPECT_EQ(screen->ratingLbl()->text(), "3 out of 5 rating");
    EXPECT_EQ(storedRating(), 3);
    // The rating is stored by the time the tap returns, but the request arrives later and has to
    // be waited for. ASSERT matters here, because `front()` below would read an empty list if
    // nothing had come.
    ASSERT_TRUE(ui::test::runUntil([&] { return service.count(kRate) == 1; }));
    const auto sent = service.requests(kRate).front();
    EXPECT_EQ(sent.query.at("rate"), "3");
    EXPECT_EQ(sent.query.at("username"), "alice");
    EXPECT_EQ(sent.query.at("packageID"), kIdentifier);
    EXPECT_EQ(sent.query.count("title"), 0u) << "a star alone is the short form";

    // Signed out, the rating stays on this machine: nothing is sent in nobody's name.
    signOut();
    ASSERT_TRUE(tessaline::test::clickOnScreen(*screen->ratingButtons()[4]));
    EXPECT_EQ(storedRating(), 5);
    EXPECT_EQ(screen->ratingLbl()->text(), "5 out of 5 rating");
    // A request that must not come cannot be waited for, so the event loop runs for 0.3 seconds to
    // give one time to arrive. The count stays at 1, which is the post made while alice was signed
    // in.
    ui::test::runFor(0.3);
    EXPECT_EQ(service.count(kRate), 1u);
}

TEST_F(Reviews, PackageNotInstalledAsksToInstallFirstAndStoresNothing)
{
    signIn("alice");
    auto screen = details(false);
    test::PushedScreen shown(screen);
    // A star, then "Leave a Review".
    for (const auto& pressed : { screen->ratingButtons()[1], screen->leaveReviewBtn() }) {
        ASSERT_TRUE(tessaline::test::clickOnScreen(*pressed));
        auto card = std::dynamic_pointer_cast<ErrorViewController>(screen->lastOpenedScreen());
        ASSERT_TRUE(card);
        EXPECT_EQ(card->titleTxt, "Leave a Review");
        EXPECT_EQ(card->errorTxt, "You need to install Rated Tweak before being able to leave a review");
        ASSERT_TRUE(tessaline::test::clickOnScreen(*card->closeBtn()));
        // The card covers the page until it has been dismissed. Without this wait the next click
        // would be aimed at a control that is still behind it.
        ASSERT_TRUE(ui::test::runUntil([&] { return !card->presentingViewController(); }));
    }
    EXPECT_FALSE(storedRating().has_value());
    for (const auto& star : screen->ratingButtons())
        EXPECT_EQ(star->currentTitle(), starGlyph(false));
    EXPECT_EQ(service.count(kRate), 0u);
}

TEST_F(Reviews, APackageInstalledWhileItsPageIsOpenCanBeRatedAndReviewedThere)
{
    signIn("alice");
    // The page is opened on a record marked as not installed and is never reloaded by the test. It
    // passes only if the installed state is looked up when a control is pressed, not remembered
    // from the opening.
    auto screen = details(false);
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 800, 2400 });
    // The install ends while the page stays open: the status re-read marks the record installed.
    seeded.add(ratedPackage(true));

    ASSERT_TRUE(tessaline::test::clickOnScreen(*screen->leaveReviewBtn()));
    EXPECT_FALSE(std::dynamic_pointer_cast<ErrorViewController>(screen->lastOpenedScreen())) << "the page still asks to install first";
    EXPECT_TRUE(std::dynamic_pointer_cast<LeaveReviewViewController>(screen->lastOpenedScreen())) << "the review form did not open";
    // The form lies over the page, so it has to be gone before a star below can be clicked. The
    // condition skips this when no form opened, and the expectation above has then already
    // recorded the failure.
    if (auto form = screen->lastOpenedScreen(); form && form->presentingViewController()) {
        form->dismissViewControllerAnimated(false);
        ASSERT_TRUE(ui::test::runUntil([&] { return !form->presentingViewController(); }));
    }

    ASSERT_TRUE(tessaline::test::clickOnScreen(*screen->ratingButtons()[3]));
    EXPECT_EQ(storedRating(), 4);
    EXPECT_EQ(screen->ratingLbl()->text(), "4 out of 5 rating");
}

TEST_F(Reviews, SupportRequestsGoBackToTheDeveloperUnsent)
{
    signIn("alice");
    struct Case {
        const char* title;
        const char* text;
    };
    // The telling word may sit in the title or in the text, in capitals, or inside a longer form:
    // "debugging" in the text, "CRASHES" in a title whose text is empty, "Issues" in the middle of
    // a sentence. Each case has it in just one of the two fields, so both must be searched.
    for (const Case& c : { Case { "Great", "I am debugging it" }, Case { "CRASHES on start", "" }, Case { "ok", "Two Issues here" },
             Case { "It fails", "x" }, Case { "nice", "buggy" } }) {
        // A new delegate and a new form per case keep `warnings[0]` tied to the case at hand. With
        // four stars set and alice signed in, neither the missing star nor the missing account can
        // be what stops the post.
        auto delegate = std::make_shared<RecordingDelegate>();
        auto review = form(delegate);
        test::PresentedScreen shown(review);
        review->setRating(4);
        review->reviewTitleTextField()->setText(c.title);
        review->reviewTextView()->setText(c.text);
        ASSERT_TRUE(tessaline::test::clickOnScreen(*review->reviewBtn()));
        ASSERT_TRUE(ui::test::runUntil([&] { return !delegate->warnings.empty(); })) << c.title;
        EXPECT_EQ(delegate->warnings[0].title, c.title);
        EXPECT_EQ(delegate->warnings[0].text, c.text);
        EXPECT_EQ(delegate->warnings[0].rate, 4);
    }
    EXPECT_FALSE(storedRating().has_value()) << "nothing is written";
    EXPECT_EQ(service.count(kRate), 0u) << "nothing is sent";

    // The details screen offers the mail first, and posting anyway.
    auto screen = details(true);
    test::PushedScreen shown(screen);
    // Calls the details screen as the form would, through the delegate method. The three values
    // are all the screen gets, so "Leave review" has to post from them: the 2 passed here is the
    // rate the service receives and the rating that gets stored.
    screen->showReviewWarningWithTitle("Crash", "It crashes", 2);
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->lastOpenedScreen());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Package Support");
    EXPECT_EQ(alert->message(),
        "It seems you are having an issue with this package. Would you like to send an email to the developer asking for support first ? Reviews should not be used to report issues.");
    EXPECT_EQ(actionTitles(*alert), (std::vector<std::string> { "Send email", "Leave review" }));
    ASSERT_TRUE(tessaline::test::clickAlertAction(*alert, "Leave review"));
    ASSERT_TRUE(ui::test::runUntil([&] { return service.count(kRate) == 1; }));
    EXPECT_EQ(service.requests(kRate).front().query.at("rate"), "2");
    EXPECT_EQ(storedRating(), 2);
}

TEST_F(Reviews, ReviewTextHoldsAtMostAThousandUnits)
{
    auto review = form(std::make_shared<RecordingDelegate>());
    test::PresentedScreen shown(review);
    EXPECT_EQ(review->reviewTextView()->placeholder(), "Write your review here...");
    EXPECT_EQ(review->reviewTextView()->text(), "") << "the placeholder is no text";
    EXPECT_EQ(review->reviewText(), "");
    // A paste that is too long is refused whole and not cut to fit, so the box stays empty after
    // 1001 characters. Exactly 1000 is still accepted.
    EXPECT_FALSE(review->pasteReviewText(std::string(1001, 'a')));
    EXPECT_EQ(review->reviewText(), "") << "a refused paste changes nothing";
    EXPECT_TRUE(review->pasteReviewText(std::string(1000, 'a')));
    EXPECT_EQ(review->reviewText().size(), 1000u);
    // Units as the text is counted where it is typed: a face outside the first plane is two.
    struct Case {
        std::string current;
        // Units of `current` that the edit removes, as when typing over a selection. The length to
        // judge is the current length minus this plus the inserted text.
        std::size_t replaced;
        std::string inserted;
        bool accepted;
    };
    // Traced against the limit of 1000: 999 + 1 = 1000 passes, 999 + 2 for the face = 1001 fails,
    // 1000 - 1 + 1 = 1000 passes, 1000 + 1 = 1001 fails, 998 + 2 = 1000 passes. The second and the
    // last case would come out alike if the face counted as one.
    for (const Case& c : { Case { std::string(999, 'a'), 0, "b", true }, Case { std::string(999, 'a'), 0, "\U0001F600", false },
             Case { std::string(1000, 'a'), 1, "b", true }, Case { std::string(1000, 'a'), 0, "b", false },
             Case { std::string(998, 'a'), 0, "\U0001F600", true } })
        EXPECT_EQ(LeaveReviewViewController::acceptsEdit(c.current, c.replaced, c.inserted), c.accepted) << c.current.size() << " + " << c.inserted;
    // Emptied, the box shows its placeholder again, still without holding it.
    review->reviewTextView()->setText("");
    EXPECT_EQ(review->reviewText(), "");
    EXPECT_EQ(review->reviewTextView()->placeholder(), "Write your review here...");
}

// Typing into the review box and into the reply box stops at a thousand characters: keys past
// them and a paste that would go over add nothing, while typing over a selection still works;
// the text at the limit is then sent, with no word of it being too long.
TEST_F(Reviews, TypingAReviewOrAReplyStopsAtAThousandCharacters)
{
    // Shared by both boxes, so they are held to the same limit. An ASSERT inside the lambda leaves
    // only the lambda, which is why each caller checks `HasFatalFailure()` before it goes on.
    auto fill = [](ui::TextView& box) {
        ui::test::tap(box);
        ASSERT_TRUE(ui::test::runUntil([&] { return box.isFirstResponder(); })) << "a click puts the keyboard in the box";
        // Builds the text up to the limit: 998 letters, one accented letter and a "b" make 1000
        // UTF-16 units but 1001 bytes in UTF-8. A limit counted in bytes would refuse the "b" and
        // fail the check below.
        ui::test::typeText(box, std::string(998, 'a'));
        ui::test::typeText(box, "\u00e9"); // two bytes, one character
        ui::test::typeText(box, "b");
        ASSERT_EQ(StringEncoding::utf16CodeUnits(box.text()).size(), 1000u);
        // The box is full, so these letters must vanish, and so must the line break from Enter,
        // which counts as a character too. The text still ending in "b" shows that nothing at the
        // end was swapped to make room.
        ui::test::typeText(box, "cde");
        ui::test::pressKey(box, ui::KeyPress::withKey(ui::KeyPress::Key::Enter));
        EXPECT_EQ(StringEncoding::utf16CodeUnits(box.text()).size(), 1000u) << "typing went past a thousand characters";
        EXPECT_EQ(box.text().back(), 'b');
        QGuiApplication::clipboard()->setText("pasted");
        ui::test::pressKey(box, ui::KeyPress::withControl('V'));
        EXPECT_EQ(StringEncoding::utf16CodeUnits(box.text()).size(), 1000u) << "a paste went past a thousand characters";
        // Typed over a selection of the last character, a character takes its place.
        ui::test::pressKey(box, ui::KeyPress { ui::KeyPress::Key::Left, 0, false, true, false });
        ui::test::typeText(box, "z");
        EXPECT_EQ(StringEncoding::utf16CodeUnits(box.text()).size(), 1000u);
        EXPECT_EQ(box.text().back(), 'z');
    };
    // What `fill` leaves behind: the "b" that stood last was selected and replaced by "z", so the
    // length is still 1000 units.
    const std::string expected = std::string(998, 'a') + "\u00e9z";

    signIn("Jane Maintainer");
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        auto review = form(delegate);
        test::PresentedScreen shown(review);
        shown.window->setFrame({ 0, 0, 700, 700 });
        shown.window->raiseAndActivate();
        ASSERT_TRUE(ui::test::runUntil([&] { return review->reviewBtn()->isVisibleOnScreen() && review->reviewTextView()->isVisibleOnScreen(); }));
        ui::test::tap(*review->ratingButtons()[4]);
        fill(*review->reviewTextView());
        // Stops here if filling the box failed; otherwise the form would be sent with the wrong
        // text and the failure would show up far from its cause.
        ASSERT_FALSE(HasFatalFailure());
        ui::test::tap(*review->reviewBtn());
        ASSERT_TRUE(ui::test::runUntil([&] { return service.count(kRate) == 1; })) << "not sent; the form says: " << review->noticeLbl()->text();
        EXPECT_EQ(service.requests(kRate).back().query.at("description"), expected);
    }

    // A second server, because the reply goes out as a POST and its raw body is what gets checked.
    // The form's half above has finished with `service` by now.
    test::LoopbackServer replies;
    std::mutex mutex;
    std::vector<std::string> bodies;
    // httplib runs handlers on its own threads, while the test reads `bodies` on the main one.
    // Both sides take the mutex for that reason.
    replies.Post(kReply, [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        bodies.push_back(request.body);
        response.set_content("Success", "text/plain");
    });
    replies.start();
    setenv("TESSALINE_SERVICE_ORIGIN", replies.origin().c_str(), 1);
    auto reply = std::make_shared<ReplyToReviewViewController>();
    reply->setReviewID(9);
    test::PresentedScreen shown(reply);
    shown.window->setFrame({ 0, 0, 700, 700 });
    shown.window->raiseAndActivate();
    ASSERT_TRUE(ui::test::runUntil([&] { return reply->replyBtn()->isVisibleOnScreen() && reply->replyTextView()->isVisibleOnScreen(); }));
    fill(*reply->replyTextView());
    ASSERT_FALSE(HasFatalFailure());
    ui::test::tap(*reply->replyBtn());
    // The lock is taken anew at each poll and released in between, so the handler can get in to
    // add the body. Holding it across the whole wait would block the very request being waited
    // for.
    EXPECT_TRUE(ui::test::runUntil([&] {
        std::lock_guard lock(mutex);
        return bodies.size() == 1;
    })) << "Reply sent nothing";
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1u);
    // The accented letter is C3 A9 in UTF-8 and goes out as %C3%A9. "reply=" in front and "&"
    // right after the "z" pin both ends: nothing stands before the text, nothing follows it, and
    // none of it was cut.
    EXPECT_NE(bodies[0].find("reply=" + std::string(998, 'a') + "%C3%A9z&"), std::string::npos) << bodies[0].substr(0, 80);
}

// What a person does: a star, a click into each box, keys typed, a click on the button. The
// service gets the words as typed, never the placeholder before them, and they read in the
// style's own text colour.
TEST_F(Reviews, TypedReviewIsSentAsTypedInTheTextColour)
{
    for (std::uint64_t style : { 0u, 3u }) {
        SCOPED_TRACE(style);
        test::activateStyleFromSettings(style);
        signIn("alice");
        auto delegate = std::make_shared<RecordingDelegate>();
        auto review = form(delegate);
        test::PresentedScreen shown(review);
        shown.window->setFrame({ 0, 0, 700, 700 });
        shown.window->raiseAndActivate();
        ASSERT_TRUE(ui::test::runUntil([&] { return review->reviewBtn()->isVisibleOnScreen() && review->reviewTextView()->isVisibleOnScreen(); }));
        // `service` lives through both turns of the loop, so its count does not start at zero in
        // the second. The new request is found as `before + 1` and read with `back()`.
        const std::size_t before = service.count(kRate);
        ui::test::tap(*review->ratingButtons()[3]);
        ui::test::tap(*review->reviewTitleTextField());
        ui::test::typeText(*review->reviewTitleTextField(), "Great");
        ui::test::tap(*review->reviewTextView());
        ASSERT_TRUE(ui::test::runUntil([&] { return review->reviewTextView()->isFirstResponder(); })) << "a click puts the keyboard in the box";
        ui::test::typeText(*review->reviewTextView(), "Nice tweak, thanks");
        EXPECT_EQ(review->reviewTextView()->text(), "Nice tweak, thanks");
        EXPECT_TRUE(test::nearlyEqual(review->reviewTextView()->textColor(), review->palette()->primaryTextColor()))
            << review->reviewTextView()->textColor().description();
        EXPECT_FALSE(test::nearlyEqual(review->reviewTextView()->textColor(), ui::Color::lightGrayColor())) << "typed words are not grey";
        ui::test::tap(*review->reviewBtn());
        // The delegate hears of the post after the service has answered, so once this returns the
        // request is in the log and the count below needs no wait of its own.
        ASSERT_TRUE(ui::test::runUntil([&] { return delegate->updates == 1; }));
        ASSERT_EQ(service.count(kRate), before + 1);
        const auto sent = service.requests(kRate).back();
        EXPECT_EQ(sent.query.at("description"), "Nice tweak, thanks");
        EXPECT_EQ(sent.query.at("title"), "Great");
        EXPECT_EQ(sent.query.at("rate"), "4");
    }
}

TEST_F(Reviews, TabMovesThroughTheReviewFormAndWritesNoTabIntoTheText)
{
    signIn("alice");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto review = form(delegate);
    test::PresentedScreen shown(review);
    shown.window->setFrame({ 0, 0, 700, 700 });
    shown.window->raiseAndActivate();
    ASSERT_TRUE(ui::test::runUntil([&] { return review->reviewTitleTextField()->isVisibleOnScreen() && review->reviewTextView()->isVisibleOnScreen(); }));
    ASSERT_TRUE(tessaline::test::clickOnScreen(*review->reviewTitleTextField()));
    // The keys are handed to the form's root view and not to a box, so the words land wherever the
    // keyboard is. "Solid" ending up in the title and "Works well" in the text proves that the
    // focus moved.
    ui::test::typeText(*review->view(), "Solid");
    ui::test::pressKey(*review->view(), ui::KeyPress::withKey(ui::KeyPress::Key::Tab));
    ASSERT_TRUE(ui::test::runUntil([&] { return review->reviewTextView()->isFirstResponder(); })) << "Tab goes on to the text";
    ui::test::typeText(*review->view(), "Works well");
    // Tab leaves the text for the buttons; it writes no tab into the review. The key goes to the
    // editor that has the keyboard, as the platform delivers it.
    QWidget* editor = QApplication::focusWidget();
    ASSERT_TRUE(editor);
    // The Tab goes straight to the Qt widget with the focus, since a multi-line editor would by
    // default take it as a character. Sending it to the form's view could pass without touching
    // that behaviour.
    QTest::keyClick(editor, Qt::Key_Tab);
    ASSERT_TRUE(ui::test::runUntil([&] { return !review->reviewTextView()->isFirstResponder(); })) << "Tab leaves the text";
    EXPECT_EQ(review->reviewTitleTextField()->text(), "Solid");
    EXPECT_EQ(review->reviewText(), "Works well");
    ASSERT_TRUE(QApplication::focusWidget());
    // Qt reports Shift+Tab as its own key, Backtab, with the Shift modifier still set. A plain Tab
    // key with Shift would not be what a keyboard delivers.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(ui::test::runUntil([&] { return review->reviewTextView()->isFirstResponder(); })) << "Shift+Tab comes back to it";
    EXPECT_EQ(review->reviewText(), "Works well");
}

TEST_F(Reviews, PostNeedsStarsAndAnAccountAndSendsEveryValueEncoded)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto review = form(delegate);
    test::PresentedScreen shown(review);
    // A rating of 5 is planted so that both outcomes can be told apart: a refused post must leave
    // the 5 alone, and the accepted one must turn it into 4.
    seeded.store->write([](WriteTransaction& t) { t.update("ZPRPackage", Value(std::string(kIdentifier)), { { "myRating", std::int64_t(5) } }); });

    // No star: refused, the stored rating stays.
    signIn("alice");
    // Alice is signed in here and only the star is missing; in the next step the star is set and
    // only the account is missing. Each notice can thus be traced to one cause.
    ASSERT_TRUE(tessaline::test::clickOnScreen(*review->reviewBtn()));
    EXPECT_EQ(review->noticeLbl()->text(), "Choose one to five stars");
    // Signed out: refused.
    signOut();
    review->setRating(4);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*review->reviewBtn()));
    EXPECT_EQ(review->noticeLbl()->text(), "Sign in to your account to leave a review");
    ui::test::runFor(0.3);
    EXPECT_EQ(service.count(kRate), 0u);
    EXPECT_EQ(storedRating(), 5);

    signIn("alice");
    // Left unencoded, the "&" would end the title after "Nice" and add a second `rate` of 5, and
    // the "#" would cut the query off. The service must get the title whole and the rate as 4.
    review->reviewTitleTextField()->setText("Nice&rate=5 #1");
    ASSERT_TRUE(tessaline::test::clickOnScreen(*review->reviewBtn()));
    ASSERT_TRUE(ui::test::runUntil([&] { return delegate->updates == 1; }));
    const auto sent = service.requests(kRate).front();
    EXPECT_EQ(sent.query.at("rate"), "4");
    EXPECT_EQ(sent.query.at("title"), "Nice&rate=5 #1") << "the title cannot add parameters";
    EXPECT_EQ(sent.query.at("description"), "") << "the placeholder is never posted";
    EXPECT_EQ(storedRating(), 4);
    ASSERT_TRUE(review->lastCard());
    EXPECT_EQ(review->lastCard()->titleTxt, "Rated Tweak Review");
    EXPECT_EQ(review->lastCard()->errorTxt, "Review has been successfully posted");
    struct Case {
        const char* answer;
        const char* shown;
    };
    // Known answers are put into words of the form's own, and other short text is shown as it
    // came, angle brackets included. A whole HTML page is a different matter: the test with error
    // pages expects the general failure message for it.
    for (const Case& c : { Case { "Successfully updated", "Review has been successfully updated" }, Case { "Failed", "There was an error while posting the review" },
             Case { "Banned <b>user</b>", "Banned <b>user</b>" } })
        EXPECT_EQ(LeaveReviewViewController::messageForAnswer(c.answer), c.shown);
    // A huge answer is cut to the card's measure.
    EXPECT_EQ(LeaveReviewViewController::messageForAnswer(std::string(1 << 20, 'x')), std::string(500, 'x') + "\u2026");
}

TEST_F(Reviews, ReviewFormInStyleThree)
{
    test::activateStyleFromSettings(3);
    auto review = form(std::make_shared<RecordingDelegate>());
    test::PresentedScreen shown(review);
    shown.window->setFrame({ 0, 0, 600, 600 });
    // Setting 5 and then 3 checks the way down as well: the fourth and fifth star have to go dark
    // again, which a form that only lights stars would miss.
    review->setRating(5);
    review->setRating(3);
    for (std::size_t star = 0; star < 5; ++star)
        EXPECT_EQ(review->isStarLit(star), star < 3) << star;
    EXPECT_EQ(review->rate(), 3);
    review->reviewTitleTextField()->setText("Does what it says");
    // Polls for the colour, as the view need not have it at once after being presented. The
    // expectation below repeats the comparison so that a failure prints both colours.
    EXPECT_TRUE(ui::test::runUntil([&] { return review->view()->backgroundColor() == review->palette()->backgroundColor().withAlpha(0.85); }));
    EXPECT_EQ(review->view()->backgroundColor(), review->palette()->backgroundColor().withAlpha(0.85));
    EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "review-form-style3.png"));
    // Escape closes it.
    ui::test::pressKey(*review->view(), { ui::KeyPress::Key::Escape });
    EXPECT_TRUE(ui::test::runUntil([&] { return !shown.root->presentedViewController(); }));
}

TEST_F(Reviews, TheFormsNoticeAndTheReplyFieldReadInEveryStyle)
{
    // The account has to equal the maintainer set on the review screen further down, or the alert
    // would not offer "Reply with text" and the reply field could not be reached.
    signIn("Jane Maintainer");
    ZPReviews shownReview;
    shownReview.reviewID = "9";
    shownReview.desc = "Body";
    for (std::uint64_t style : { 0, 1, 2, 3 }) {
        SCOPED_TRACE(style);
        test::activateStyleFromSettings(style);
        // The notice a review without stars gets is read on the card it stands on.
        auto review = form(std::make_shared<RecordingDelegate>());
        {
            // The inner scope closes the form's window before the review screen opens, so that
            // clicks on the second do not meet the first.
            test::PresentedScreen shown(review);
            ASSERT_TRUE(tessaline::test::clickOnScreen(*review->reviewBtn()));
            ASSERT_EQ(review->noticeLbl()->text(), "Choose one to five stars");
            const ui::Color card = review->noticeLbl()->superview()->backgroundColor();
            // 4.5 to 1 is the least contrast WCAG asks for in normal text. It is measured against
            // the view directly behind the label, not against the screen's background.
            EXPECT_GE(test::contrastRatio(review->noticeLbl()->textColor(), card), 4.5)
                << review->noticeLbl()->textColor().description() << " on " << card.description();
        }
        // The reply field shows where to write: it stands out from the card around it.
        auto full = std::make_shared<FullReviewViewController>();
        full->setReview(shownReview);
        full->setMaintainer("Jane Maintainer");
        test::PushedScreen pushed(full);
        auto replyButton = test::barButton(*pushed.navigation, "Reply");
        ASSERT_TRUE(replyButton);
        ASSERT_TRUE(tessaline::test::clickOnScreen(*replyButton));
        auto alert = std::dynamic_pointer_cast<ui::AlertController>(full->lastPresented());
        ASSERT_TRUE(alert);
        ASSERT_TRUE(test::runUntilTransitionsEnded());
        ASSERT_TRUE(tessaline::test::clickAlertAction(*alert, "Reply with text"));
        // `lastPresented()` still returns the alert just after the click. Waiting until the cast
        // succeeds tells the reply screen from the alert it follows.
        ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ReplyToReviewViewController>(full->lastPresented()) != nullptr; }));
        auto reply = std::dynamic_pointer_cast<ReplyToReviewViewController>(full->lastPresented());
        ASSERT_TRUE(ui::test::runUntil([&] { return reply->isViewLoaded(); }));
        ASSERT_TRUE(test::runUntilTransitionsEnded());
        const ui::Color field = reply->replyTextView()->backgroundColor();
        const ui::Color card = reply->replyTextView()->superview()->backgroundColor();
        // The ratios below are worked out from the field's colour alone. With any transparency the
        // card would shine through and the colour seen would differ from the one measured, so full
        // opacity is checked first.
        EXPECT_EQ(field.alpha, 1.0) << field.description();
        EXPECT_GE(test::contrastRatio(field, card), 1.1) << field.description() << " on " << card.description();
        EXPECT_GE(test::contrastRatio(reply->replyTextView()->textColor(), field), 4.5);
        reply->dismissViewControllerAnimated(false);
    }
}

// Five entries for the list to sort out: three reviews, a bare number and an object whose id is an
// array. The first has a null reply, the second a real one and the third no such key, so all three
// forms are read; a title and a name carry markup.
constexpr const char* kThreeReviews = "[{\"id\":\"1\",\"rate\":5,\"title\":\"first A\",\"review\":\"Alpha\",\"username\":\"ann\",\"upvotes\":\"2\",\"downvotes\":\"0\",\"reply\":null},"
                                     "{\"id\":\"2\",\"rate\":2,\"title\":\"<b>second</b> B\",\"review\":\"Beta\",\"username\":\"ben\",\"upvotes\":\"0\",\"downvotes\":\"3\","
                                     "\"reply\":\"Fixed in 1.1\"},"
                                     "{\"id\":\"3\",\"rate\":3,\"title\":\"third C\",\"review\":\"Gamma\",\"username\":\"<i>cy</i>\",\"upvotes\":\"1\",\"downvotes\":\"1\"},"
                                     "7, {\"id\":[1]}]";

TEST_F(Reviews, AllReviewsListNewestFirstAndOpenTheFullReview)
{
    service.page(kReviews, kThreeReviews, "application/json");
    test::activateStyleFromSettings(3);
    auto list = std::make_shared<AllReviewsViewController>();
    list->setPackageIdentifier(kIdentifier);
    list->setMaintainer("Jane Maintainer");
    test::PushedScreen shown(list);
    shown.window->setFrame({ 0, 0, 600, 700 });
    // Four of the five entries survive: the number 7 is dropped and the malformed object is kept.
    // Waiting for the count is needed because the list is fetched after the screen opens.
    ASSERT_TRUE(ui::test::runUntil([&] { return list->packageReviews().size() >= 4; }));
    EXPECT_EQ(list->title(), "All Reviews");
    // The bare number is no review; the object of wrong types shows as an empty one.
    ASSERT_EQ(list->reviewsTableView()->numberOfRowsInSection(0), 4);
    std::vector<std::string> titles;
    // The list is shown in the reverse of the order served. Row 0 is therefore the malformed last
    // object, which is skipped here, and rows 1, 2 and 3 are the reviews with ids 3, 2 and 1.
    for (long row = 1; row < 4; ++row) {
        auto cell = std::static_pointer_cast<AllReviewsCell>(list->cellForRowAtIndexPath(*list->reviewsTableView(), { 0, row }));
        titles.push_back(cell->titleLbl->text());
        if (row == 3) {
            EXPECT_EQ(cell->nameLbl->text(), "ann");
            EXPECT_EQ(cell->voteLbl->text(), "+2 -0");
            EXPECT_EQ(cell->starsLbl->text(), "\u2605\u2605\u2605\u2605\u2605");
        }
        if (row == 1) {
            EXPECT_EQ(cell->nameLbl->text(), "<i>cy</i>") << "markup in a name is text";
        }
        if (row == 2) {
            // In the list a reply is only announced above the review's own text. The reply itself,
            // "Fixed in 1.1", appears on the full review, where it stands below the text.
            EXPECT_EQ(cell->commentLbl->text(), "Developer \"Jane Maintainer\" replied\n\nBeta");
            EXPECT_EQ(cell->view->backgroundColor(), list->palette()->foregroundColor());
        }
    }
    // Titles are shown with their words capitalised. In the second the markup is handled as plain
    // text, so the letter inside each tag is raised too and "<b>second</b>" reads "<B>Second</B>".
    EXPECT_EQ(titles, (std::vector<std::string> { "Third C", "<B>Second</B> B", "First A" }));
    EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "all-reviews-style3.png"));

    // A click on the row opens the full review.
    auto row = list->reviewsTableView()->cellForRowAtIndexPath({ 0, 2 });
    ASSERT_TRUE(row);
    // Row 2 holds the review with id 2, the one with a reply and three votes against, so the full
    // screen has something to show in both its text and its vote line.
    ui::test::tap(*row);
    ASSERT_TRUE(ui::test::runUntil([&] { return list->lastPushed() != nullptr; }));
    auto full = std::dynamic_pointer_cast<FullReviewViewController>(list->lastPushed());
    ASSERT_TRUE(full);
    ASSERT_TRUE(ui::test::runUntil([&] { return full->isViewLoaded() && !full->titleLbl()->text().empty(); }));
    EXPECT_EQ(full->title(), "Review");
    EXPECT_EQ(full->commentLbl()->text(), "Beta\n\nDeveloper \"Jane Maintainer\" reply:\nFixed in 1.1");
    EXPECT_EQ(full->voteLbl()->text(), "+0 -3");
    EXPECT_TRUE(ui::snapshot(*shown.window->rootView(), "full-review-style3.png"));
}

TEST_F(Reviews, ReplyIsOfferedOnlyToTheExactMaintainer)
{
    ZPReviews review;
    review.reviewID = "9";
    review.title = "t";
    review.desc = "d";
    struct Case {
        std::optional<std::string> user;
        bool offered;
        const char* maintainer = "Jane Maintainer";
    };
    // The maintainer's name is compared without the blank a "Name <mail>" field leaves before
    // the address; the account's name exactly as it is.
    for (const Case& c : { Case { "Jane Maintainer", true }, Case { "jane maintainer", false }, Case { "Jane Maintainer ", false },
             Case { std::nullopt, false }, Case { "Jane Maintainer", true, "Jane Maintainer " }, Case { "Jane Maintainer", true, " Jane Maintainer\t" } }) {
        // The account left by the previous case is replaced or removed here; without the `else`
        // the signed-out case would run under the name before it.
        if (c.user)
            signIn(*c.user);
        else
            signOut();
        auto full = std::make_shared<FullReviewViewController>();
        full->setReview(review);
        full->setMaintainer(c.maintainer);
        test::PushedScreen shown(full);
        full->replyToReview();
        auto alert = std::dynamic_pointer_cast<ui::AlertController>(full->lastPresented());
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), "Reply to Review");
        // Voting and cancelling are open to everyone, signed in or not. The reply comes first when
        // it is offered, so it is inserted at the front and the comparison also fixes the order.
        std::vector<std::string> expected { "Upvote", "Downvote", "Cancel" };
        if (c.offered)
            expected.insert(expected.begin(), "Reply with text");
        EXPECT_EQ(actionTitles(*alert), expected) << c.user.value_or("(signed out)") << " / " << c.maintainer;
    }
}

// Nobody is signed in here, as SetUp removed the account: a vote goes through without one.
TEST_F(Reviews, VoteWithAFailedRefetchKeepsTheReviewAndShowsTheAnswer)
{
    test::LoopbackServer votes;
    std::atomic<int> posts { 0 };
    votes.Post(kReply, [&](const httplib::Request& request, httplib::Response& response) {
        ++posts;
        EXPECT_EQ(request.body, "id=0&upvote=1&review_id=9");
        response.set_content("Vote recorded", "text/plain");
    });
    // After a vote the screen fetches the review again. This answer cannot be parsed, so the
    // title, the text and the counts already on screen have to stay as they were.
    votes.Get(kReviews, [](const httplib::Request&, httplib::Response& response) { response.set_content("not json", "text/plain"); });
    votes.start();
    setenv("TESSALINE_SERVICE_ORIGIN", votes.origin().c_str(), 1);
    ZPReviews review;
    review.reviewID = "9";
    review.title = "kept";
    review.desc = "Kept text";
    review.upvotes = "1";
    review.downvotes = "0";
    auto full = std::make_shared<FullReviewViewController>();
    full->setReview(review);
    full->setMaintainer("Jane Maintainer");
    test::PushedScreen shown(full);
    // The three flags pick the action: the first votes up, the second votes down and the third
    // opens the reply box, as the calls with the other flags in this file show.
    full->apiCallForUpvote(true, false, false);
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ErrorViewController>(full->lastPresented()) != nullptr; }));
    auto card = std::dynamic_pointer_cast<ErrorViewController>(full->lastPresented());
    EXPECT_EQ(card->errorTxt, "Vote recorded");
    EXPECT_EQ(full->review().title, "kept");
    // The count stays at +1: the screen does not add the vote by itself, and the failed fetch
    // brought no new number.
    EXPECT_EQ(full->voteLbl()->text(), "+1 -0");
    EXPECT_EQ(full->commentLbl()->text(), "Kept text");
    EXPECT_EQ(posts.load(), 1);

    // With the service gone, the card says so and the review still stands.
    card->dismissViewControllerAnimated(false);
    setenv("TESSALINE_SERVICE_ORIGIN", test::kUnservedServiceOrigin, 1);
    full->apiCallForUpvote(false, true, false);
    // `lastPresented()` goes on returning the first card even after it was dismissed, so a card
    // that is merely present proves nothing. The wait ends when a different one appears.
    ASSERT_TRUE(ui::test::runUntil([&] {
        auto shownCard = std::dynamic_pointer_cast<ErrorViewController>(full->lastPresented());
        return shownCard && shownCard != card;
    }));
    EXPECT_FALSE(std::dynamic_pointer_cast<ErrorViewController>(full->lastPresented())->errorTxt.empty());
    EXPECT_EQ(full->commentLbl()->text(), "Kept text");
}

TEST_F(Reviews, AnErrorPageInTheServicesPlaceIsNeverShownAsItsAnswer)
{
    // A server's error page, or a proxy's page with a success status, stands where the service's
    // words would be: the person learns that the post or the vote failed, not its markup.
    struct Case {
        int status;
        const char* body;
        const char* type;
    };
    // Neither sign is enough alone. The second case has a good status and is recognisable only by
    // its page, which starts after a line break and blanks; the third has no markup and is
    // recognisable only by its status 502.
    for (const Case& c : { Case { 404, "<html><body><h1>404 Not Found</h1></body></html>", "text/html" },
             Case { 200, "\n  <!DOCTYPE html><html><p>Could not connect</p></html>", "text/html" }, Case { 502, "Bad Gateway", "text/plain" } }) {
        SCOPED_TRACE(c.body);
        test::LoopbackServer broken;
        std::atomic<int> posts { 0 };
        // One handler serves both the review post and the vote, so `posts` counts the two
        // together. It is atomic because the handler runs on the server's threads.
        auto answer = [&](const httplib::Request&, httplib::Response& response) {
            ++posts;
            response.status = c.status;
            response.set_content(c.body, c.type);
        };
        broken.Get(kRate, answer);
        broken.Post(kReply, answer);
        // The fetch that follows a vote fails as well, so the review on screen can only be the one
        // set by the test, with its +1 -0.
        broken.Get(kReviews, [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
        broken.start();
        setenv("TESSALINE_SERVICE_ORIGIN", broken.origin().c_str(), 1);
        signIn("alice");

        auto delegate = std::make_shared<RecordingDelegate>();
        auto review = form(delegate);
        {
            test::PresentedScreen shown(review);
            ASSERT_TRUE(tessaline::test::clickOnScreen(*review->ratingButtons()[3]));
            ASSERT_TRUE(tessaline::test::clickOnScreen(*review->reviewBtn()));
            ASSERT_TRUE(ui::test::runUntil([&] { return review->lastCard() != nullptr; }));
            EXPECT_EQ(review->lastCard()->errorTxt, "There was an error while posting the review");
        }

        ZPReviews shownReview;
        shownReview.reviewID = "9";
        shownReview.desc = "Kept text";
        shownReview.upvotes = "1";
        shownReview.downvotes = "0";
        auto full = std::make_shared<FullReviewViewController>();
        full->setReview(shownReview);
        full->setMaintainer("Jane Maintainer");
        test::PushedScreen pushed(full);
        auto replyButton = test::barButton(*pushed.navigation, "Reply");
        ASSERT_TRUE(replyButton);
        ASSERT_TRUE(tessaline::test::clickOnScreen(*replyButton));
        auto alert = std::dynamic_pointer_cast<ui::AlertController>(full->lastPresented());
        ASSERT_TRUE(alert);
        ASSERT_TRUE(test::runUntilTransitionsEnded());
        ASSERT_TRUE(tessaline::test::clickAlertAction(*alert, "Upvote"));
        ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ErrorViewController>(full->lastPresented()) != nullptr; }));
        const std::string shownText = std::dynamic_pointer_cast<ErrorViewController>(full->lastPresented())->errorTxt;
        EXPECT_FALSE(shownText.empty());
        // No "<" rules out the two HTML pages, and the search for "Bad Gateway" covers the plain
        // text of the third case. The card must still say something, which the check above asks
        // for.
        EXPECT_EQ(shownText.find('<'), std::string::npos) << shownText;
        EXPECT_EQ(shownText.find("Bad Gateway"), std::string::npos) << shownText;
        EXPECT_EQ(full->voteLbl()->text(), "+1 -0");
        // One review and one vote. The click on a star inside the form sent nothing by itself,
        // unlike a star on the details screen, which posts at once.
        EXPECT_EQ(posts.load(), 2);
    }
}

TEST_F(Reviews, APostTheServiceHoldsBackEndsAtTheTimeLimitAndSaysSoMeanwhile)
{
    // The service takes the request and then trickles its answer a byte at a time, for longer
    // than anyone waits: the form says the review is on its way, then ends with a failure.
    test::LoopbackServer trickling;
    std::atomic<bool> stop { false };
    trickling.Get(kRate, [&](const httplib::Request&, httplib::Response& response) {
        // 100 beats of 100 milliseconds make about ten seconds. A byte comes often enough that a
        // limit on the silence between reads would never run out; only a limit on the whole
        // request can end this.
        response.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            for (int beat = 0; beat < 100 && !stop; ++beat) {
                sink.write("S", 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            sink.done();
            return true;
        });
    });
    trickling.start();
    setenv("TESSALINE_SERVICE_ORIGIN", trickling.origin().c_str(), 1);
    signIn("alice");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto review = form(delegate);
    review->setRequestTimeout(1.5);
    test::PresentedScreen shown(review);
    ASSERT_TRUE(tessaline::test::clickOnScreen(*review->ratingButtons()[4]));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(tessaline::test::clickOnScreen(*review->reviewBtn()));
    // Checked straight after the click, with no wait, while the answer is still trickling in. The
    // disabled button keeps a second post from starting in the meantime.
    EXPECT_EQ(review->noticeLbl()->text(), "Sending your review\u2026");
    EXPECT_EQ(review->noticeLbl()->textColor(), review->palette()->secondaryTextColor()) << "word of progress, not of a problem";
    EXPECT_FALSE(review->reviewBtn()->isEnabled());
    ASSERT_TRUE(ui::test::runUntil([&] { return review->lastCard() != nullptr; }));
    // The limit is 1.5 seconds and the trickle takes about ten. Eight leaves room for a slow
    // machine and still fails a form that waits for the last byte.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "given up before the trickle ended";
    EXPECT_NE(review->lastCard()->errorTxt, "Review has been successfully posted");
    EXPECT_FALSE(review->lastCard()->errorTxt.empty());
    // By the time limit several "S" bytes have arrived. That unfinished answer must not be shown
    // as if it were the service's message.
    EXPECT_EQ(review->lastCard()->errorTxt.find("SSS"), std::string::npos) << review->lastCard()->errorTxt;
    // Lets the provider leave its loop at the next beat, so the server need not sit through the
    // remaining seconds when it is taken down.
    stop = true;
}

TEST_F(Reviews, ReplySentByTheMaintainerReloadsTheText)
{
    signIn("Jane Maintainer");
    test::LoopbackServer replies;
    std::mutex mutex;
    std::vector<std::string> bodies;
    replies.Post(kReply, [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        bodies.push_back(request.body);
        response.set_content("Success", "text/plain");
    });
    // A fetch for one review is answered with a bare object, whereas the list comes as an array.
    // The reply is part of this answer, while the review handed to the screen below has none yet.
    replies.Get(kReviews, [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"id\":\"9\",\"rate\":4,\"title\":\"t\",\"review\":\"Body\",\"username\":\"u\",\"upvotes\":\"0\",\"downvotes\":\"0\",\"reply\":\"Thanks a lot\"}",
            "application/json");
    });
    replies.start();
    setenv("TESSALINE_SERVICE_ORIGIN", replies.origin().c_str(), 1);
    ZPReviews review;
    review.reviewID = "9";
    review.desc = "Body";
    auto full = std::make_shared<FullReviewViewController>();
    full->setReview(review);
    full->setMaintainer("Jane Maintainer");
    test::PushedScreen shown(full);
    full->apiCallForUpvote(false, false, true);
    auto reply = std::dynamic_pointer_cast<ReplyToReviewViewController>(full->lastPresented());
    ASSERT_TRUE(reply);
    ASSERT_TRUE(ui::test::runUntil([&] { return reply->isViewLoaded(); }));
    // The reply box follows the same rule as the review box: one character over the limit refuses
    // the whole paste. The next paste then starts from an empty box, as the body checked at the
    // end confirms.
    EXPECT_FALSE(reply->pasteReplyText(std::string(1001, 'r')));
    ASSERT_TRUE(reply->pasteReplyText("Thanks a lot"));
    reply->reply();
    // Sending the reply and fetching the review again are two requests in a row, so the test waits
    // for the words to reach the full review and not just for the post to arrive.
    ASSERT_TRUE(ui::test::runUntil([&] { return full->commentLbl()->text().find("Thanks a lot") != std::string::npos; }));
    EXPECT_EQ(full->commentLbl()->text(), "Body\n\nDeveloper \"Jane Maintainer\" reply:\nThanks a lot");
    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1u);
    // Compared whole, so an extra field or a different order fails too. Spaces go out as %20 and
    // not as "+".
    EXPECT_EQ(bodies[0], "id=0&reply=Thanks%20a%20lot&review_id=9");
}

} // namespace

// The second tap follows the first with no event loop run by the test in between, so it can arrive
// while the first review is still sliding in.
TEST_F(Reviews, AClickOnTheReviewCardOfTheDetailsOpensThatReviewOnce)
{
    service.page(kReviews, kThreeReviews, "application/json");
    auto screen = details(true);
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 800, 2400 });
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->reviewCard()->isVisibleOnScreen(); }));
    screen->view()->layoutIfNeeded();
    // Two clicks in a row, as a double click: one review slides in.
    ui::test::tap(*screen->reviewCard());
    ui::test::tap(*screen->reviewCard());
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<FullReviewViewController>(shown.navigation->topViewController()) != nullptr; }));
    // Gives a second push time to show itself. Two controllers on the stack, the details and one
    // review, mean that the second tap was ignored; three would mean it was not.
    ui::test::runFor(0.3);
    EXPECT_EQ(shown.navigation->viewControllers().size(), 2u) << "the details and one review";
    auto full = std::dynamic_pointer_cast<FullReviewViewController>(shown.navigation->topViewController());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->title(), "Review");
}

// A package whose control data names its maintainer as "Name <mail>", as repositories write it.
// The details screen asks the directory for the name alone and shows that developer's avatar;
// the developer, signed in under the name, answers a review opened from the review card, in
// words typed into the reply box, and the service receives those words and nothing before them.
TEST_F(Reviews, TheMaintainerOfANameAndMailFieldGetsTheAvatarAndRepliesToAReview)
{
    // Plays every part of the service this walk touches: the developer directory, the picture, the
    // ratings, the reviews and the replies. `service` from the fixture is left out altogether.
    test::LoopbackServer maker;
    std::mutex mutex;
    std::vector<std::string> searches, replies;
    maker.Get("/tessalineapi/developers/devs.php", [&](const httplib::Request& request, httplib::Response& response) {
        // Recorded before it is trimmed. Since the directory also answers a term with blanks
        // around it, a stray blank would still bring the avatar; only the exact comparison of
        // `searches` further down can catch it.
        const std::string search = request.get_param_value("searchParam");
        {
            std::lock_guard lock(mutex);
            searches.push_back(search);
        }
        // The directory matches a name whatever blanks surround the term.
        if (trimmedText(search) == "Audit Dev")
            response.set_content("[{\"developer\":\"Audit Dev\",\"avatar\":\"" + maker.url("/audit.png") + "\"}]", "application/json");
        else
            response.set_content("[]", "application/json");
    });
    // The odd width of 33 serves as a mark: an image view whose picture is 33 wide holds this file
    // and not some default picture.
    maker.Get("/audit.png", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(test::pngOfColour(33, 33, Qt::magenta), "image/png");
    });
    maker.Get(kReviews, [](const httplib::Request& request, httplib::Response& response) {
        // The reply is present only when one review is asked for by its id. The list, from which
        // the review card is filled, has null there, so the card starts out unanswered.
        const std::string reply = request.has_param("review_id") ? "\"Thanks for the review\"" : "null";
        const std::string review = "{\"id\":\"9\",\"rate\":4,\"title\":\"Solid\",\"review\":\"Body\",\"username\":\"u\",\"upvotes\":\"0\",\"downvotes\":\"0\","
                                   "\"reply\":" + reply + "}";
        response.set_content(request.has_param("review_id") ? review : "[" + review + "]", "application/json");
    });
    maker.Get("/tessalineapi/ratings/rating.php", [](const httplib::Request&, httplib::Response& response) { response.set_content("{\"rating\":4}", "application/json"); });
    maker.Post(kReply, [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            replies.push_back(request.body);
        }
        response.set_content("Success", "text/plain");
    });
    maker.start();
    setenv("TESSALINE_SERVICE_ORIGIN", maker.origin().c_str(), 1);

    // Goes through the real parser instead of `ratedPackage()`, so the maintainer reaches the
    // record as a repository would deliver it, with the mail address behind the name.
    const auto stanzas = ZPParsingUtility::arrayFromPackagesFromString(
        std::string("Package: ") + kIdentifier + "\nVersion: 1.0\nName: Rated Tweak\nMaintainer: Audit Dev <audit@example.org>\nDescription: Something to rate\n");
    ASSERT_EQ(stanzas.size(), 1u);
    // The write returns something that tests true when it failed, hence ASSERT_FALSE. The record
    // must be in the store before the screen is given its identifier.
    ASSERT_FALSE(seeded.store->write([&](WriteTransaction& transaction) {
        ZPPackageRecords::addOrUpdatePackageWithDescriptor(*seeded.store, transaction, stanzas.front(), true, "https://repo.example/", false, std::string("14.0"));
    }));
    signIn("Audit Dev");
    auto screen = std::make_shared<PackageDetailsViewController>();
    screen->setPackageIdentifier(kIdentifier);
    test::PushedScreen shown(screen);
    shown.window->setFrame({ 0, 0, 800, 2400 });
    shown.window->raiseAndActivate();

    // The avatar takes two requests, first the directory and then the picture, so its arrival also
    // means that the search has been logged and can be compared.
    ASSERT_TRUE(ui::test::runUntil([&] { return screen->authorAvatarView()->image().size().width == 33; })) << "the developer's avatar";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(searches, (std::vector<std::string> { "Audit Dev" })) << "the name alone is searched";
    }

    ASSERT_TRUE(ui::test::runUntil([&] { return screen->reviewCard()->isVisibleOnScreen(); }));
    screen->view()->layoutIfNeeded();
    ui::test::tap(*screen->reviewCard());
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<FullReviewViewController>(shown.navigation->topViewController()) != nullptr; }));
    auto full = std::dynamic_pointer_cast<FullReviewViewController>(shown.navigation->topViewController());
    // The bar button need not be there as soon as the review is on top of the stack, so it is
    // waited for before it is tapped.
    ASSERT_TRUE(ui::test::runUntil([&] { return test::barButton(*shown.navigation, "Reply") != nullptr; }));
    auto replyItem = test::barButton(*shown.navigation, "Reply");
    ASSERT_TRUE(replyItem);
    ui::test::tap(*replyItem);
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(full->lastPresented());
    ASSERT_TRUE(alert);
    // "Reply with text" is offered because the account "Audit Dev" equals the maintainer's name
    // with the address taken off. It also settles that index 0, tapped below, is the reply.
    ASSERT_EQ(actionTitles(*alert), (std::vector<std::string> { "Reply with text", "Upvote", "Downvote", "Cancel" }));
    ASSERT_TRUE(ui::test::runUntil([&] { return alert->buttonForAction(0) != nullptr; }));
    ui::test::tap(*alert->buttonForAction(0));
    ASSERT_TRUE(ui::test::runUntil([&] { return std::dynamic_pointer_cast<ReplyToReviewViewController>(full->lastPresented()) != nullptr; }));
    auto reply = std::dynamic_pointer_cast<ReplyToReviewViewController>(full->lastPresented());
    ASSERT_TRUE(ui::test::runUntil([&] { return reply->isViewLoaded() && reply->replyTextView()->isVisibleOnScreen(); }));

    EXPECT_EQ(reply->replyTextView()->placeholder(), "Write your reply here...");
    // The hint is kept apart from the text. Were it part of the text, it would end up in front of
    // the typed words and in the body sent.
    EXPECT_EQ(reply->replyTextView()->text(), "");
    ui::test::tap(*reply->replyTextView());
    ui::test::typeText(*reply->replyTextView(), "Thanks for the review");
    EXPECT_EQ(reply->replyTextView()->text(), "Thanks for the review");
    EXPECT_TRUE(test::nearlyEqual(reply->replyTextView()->textColor(), reply->palette()->primaryTextColor()))
        << reply->replyTextView()->textColor().description();
    ui::test::tap(*reply->replyBtn());
    ASSERT_TRUE(ui::test::runUntil([&] { return full->commentLbl()->text().find("Thanks for the review") != std::string::npos; }));
    EXPECT_EQ(full->commentLbl()->text(), "Body\n\nDeveloper \"Audit Dev\" reply:\nThanks for the review");
    std::lock_guard lock(mutex);
    ASSERT_EQ(replies.size(), 1u);
    // The whole body is compared, so neither the placeholder nor anything else can have slipped in
    // before or after the typed words.
    EXPECT_EQ(replies[0], "id=0&reply=Thanks%20for%20the%20review&review_id=9");
}
