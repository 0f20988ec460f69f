/*
 * Presents the error card in a window and checks its buttons, its long press, its appearance and
 * its layout with long texts. Each test fills the card with showWithTitle, presents it through
 * Presenter and then taps or measures it. Presenting and dismissing finish later, so the tests run
 * the event loop until a condition holds. The second button's action can be a block or a selector
 * aimed at a delegate, and it runs only once the dismissal is over. Layout checks bring the layout
 * up to date before they read frames.
 */
#include "support/app/AppTestSupport.h"

#include "kit/ErrorViewController.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTextLayout>

#include <chrono>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

// Has the method that the selector names; the count shows whether the action reached the delegate.
class Receiver : public ZPErrorDelegate {
public:
    int received = 0;
    void retry() { ++received; }
};

// A valid delegate without retry, so the selector has nothing to call on it and the block must run
// instead.
class Unrelated : public ZPErrorDelegate { };

// A visible window with a root controller to present from. Each test or table row makes its own,
// so no card is left over from an earlier one.
struct Presenter {
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    Presenter()
    {
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
    // Presents the card the way every caller does.
    void present(const std::shared_ptr<ErrorViewController>& card)
    {
        card->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
        bool shown = false;
        root->presentViewController(card, true, [&] { shown = true; });
        // Waits for the completion callback, so callers can tap and measure as soon as this
        // returns. The wait also keeps the captured local alive until the callback has run.
        ASSERT_TRUE(ui::test::runUntil([&] { return shown; }));
    }
    // Asks for both signs of a finished dismissal: the root no longer presents anything, and the
    // card's view is off the screen.
    bool cardGone(const std::shared_ptr<ErrorViewController>& card) const
    {
        return root->presentedViewController() == nullptr && !card->view()->isVisibleOnScreen();
    }
};

} // namespace

TEST(ErrorCard, SecondButtonRunsItsActionOnlyAfterTheCardIsGone)
{
    Presenter presenter;
    auto card = ErrorViewController::make();
    bool ran = false;
    bool goneWhenRun = false;
    // The block records the card's state at the moment it runs. Checking after the wait would
    // prove nothing, since the card could have gone in between.
    card->showWithTitle("Can't get package", "The source is not reachable.", 2, "Close", "Retry", [&] {
        ran = true;
        goneWhenRun = presenter.cardGone(card);
    });
    presenter.present(card);
    EXPECT_FALSE(card->otherButton()->isHidden());
    EXPECT_EQ(card->otherButton()->currentTitle(), "Retry");
    EXPECT_EQ(card->errorTitle()->text(), "Can't get package");
    EXPECT_EQ(card->errorLbl()->text(), "The source is not reachable.");

    ui::test::tap(*card->otherButton());
    EXPECT_FALSE(ran) << "the action waits for the dismissal";
    ASSERT_TRUE(ui::test::runUntil([&] { return ran; }));
    EXPECT_TRUE(goneWhenRun);
}

TEST(ErrorCard, SelectorGoesToARespondingDelegateElseTheBlockRuns)
{
    struct Row {
        const char* name;
        int delegateKind; // 0 none, 1 responds, 2 does not respond, 3 gone before the dismissal ends
        bool withBlock;
        int expectedReceived;
        bool expectedBlock;
    };
    // The selector is set in every row, and the delegate decides who acts. In the first row the
    // receiver answers, so it counts 1 and the block stays unused although it was given. In the
    // last row the receiver is gone by the time the dismissal ends, so the count is 0 and the
    // block runs.
    const Row rows[] = {
        { "responding delegate", 1, true, 1, false },
        { "no delegate, block", 0, true, 0, true },
        { "no delegate, no block", 0, false, 0, false },
        { "delegate without the method", 2, true, 0, true },
        { "delegate gone", 3, true, 0, true },
    };
    for (const auto& row : rows) {
        Presenter presenter;
        auto card = ErrorViewController::make();
        bool blockRan = false;
        // The selector form stores the selector; the block form adds the callback.
        card->showWithTitle("T", "M", 2, "Close", "Other", std::function<void()>(row.withBlock ? std::function<void()>([&] { blockRan = true; }) : nullptr));
        card->otherBtnAction = errorSelector(&Receiver::retry);
        // These locals are the owners of the delegates. The card must not keep its delegate alive,
        // or the "delegate gone" row would still reach the receiver.
        auto receiver = std::make_shared<Receiver>();
        auto unrelated = std::make_shared<Unrelated>();
        if (row.delegateKind == 1 || row.delegateKind == 3)
            card->setDelegate(receiver);
        else if (row.delegateKind == 2)
            card->setDelegate(unrelated);
        presenter.present(card);
        ui::test::tap(*card->otherButton());
        // Dropped after the tap but before the event loop finishes the dismissal, so the delegate
        // has to be looked up at the end and not at the tap.
        if (row.delegateKind == 3)
            receiver.reset();
        ASSERT_TRUE(ui::test::runUntil([&] { return presenter.cardGone(card); })) << row.name;
        // A receiver that was dropped counts as 0 calls.
        EXPECT_EQ(receiver ? receiver->received : 0, row.expectedReceived) << row.name;
        EXPECT_EQ(blockRan, row.expectedBlock) << row.name;
    }
}

TEST(ErrorCard, OneButtonSpansTheCard)
{
    Presenter presenter;
    auto card = ErrorViewController::make();
    card->showWithTitle("Notice", "Done.", 1, "OK", "", ZPErrorSelector());
    presenter.present(card);
    EXPECT_TRUE(card->otherButton()->isHidden());
    // With one button, the constraints that fix the close button's width and trailing edge beside
    // a second button are off. A separate trailing constraint of -32 takes over, so in a card 400
    // wide the button would end at 368.
    EXPECT_FALSE(card->closeBtnTrailingConstraint().active);
    EXPECT_FALSE(card->closeBtnWidthConstraint().active);
    ASSERT_TRUE(card->singleButtonTrailingConstraint());
    EXPECT_EQ(card->singleButtonTrailingConstraint()->constant, -32.0);
    const Rect close = card->closeBtn()->frame();
    EXPECT_DOUBLE_EQ(close.maxX(), card->containerView()->frame().width - 32.0);
    EXPECT_EQ(card->closeBtn()->cornerRadius(), 15.0);
    EXPECT_EQ(card->closeBtn()->backgroundColor(), Color::rgb(0.24, 0.24, 0.24, 1.0));
    EXPECT_EQ(card->closeBtn()->titleColorForState(ControlState::Highlighted), Color::darkGrayColor());

    ui::test::tap(*card->closeBtn());
    EXPECT_TRUE(ui::test::runUntil([&] { return presenter.cardGone(card); }));
    EXPECT_EQ(presenter.window->statusBarStyle(), StatusBarStyle::Default) << "back to the presenter's";
}

TEST(ErrorCard, PressDraggedOutsideHighlightsAndRestoresWithoutDismissing)
{
    Presenter presenter;
    auto card = ErrorViewController::make();
    card->showWithTitle("T", "M", 2, "Close", "Other", std::function<void()>());
    presenter.present(card);
    std::vector<Color> seen;
    // Reads the colour during the press itself; by the time the press helper returns, the button
    // is grey again.
    card->closeBtn()->addTarget(ControlEvent::TouchDown, [&] { seen.push_back(card->closeBtn()->backgroundColor()); });
    ui::test::pressAndReleaseOutside(*card->closeBtn());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front(), Color::whiteColor()) << "white while pressed";
    EXPECT_EQ(card->closeBtn()->backgroundColor(), ErrorViewController::buttonColor()) << "grey again on release";
    // Lets events that are still queued run first, so a dismissal started by the release would
    // have a chance to show.
    ui::test::runFor(0.05);
    EXPECT_EQ(presenter.root->presentedViewController(), card);
}

TEST(ErrorCard, LongPressCopiesTheMessageAndTheNoticeClosesItself)
{
    Presenter presenter;
    auto card = ErrorViewController::make();
    card->showWithTitle("A title", "E: Sub-process /usr/bin/dpkg returned an error code (1)", 1, "Close", "", ZPErrorSelector());
    presenter.present(card);
    // Puts known content on the pasteboard and notes the count, so a second copy during the same
    // press would show as changes + 2.
    Pasteboard::general().setString("something else");
    const int changes = Pasteboard::general().changeCount();
    ui::test::press(*card->errorLbl());
    ASSERT_TRUE(ui::test::runUntil([&] { return card->presentedViewController() != nullptr; })) << "the notice appears while the finger is down";
    // Taken while the notice is up. Holding the pointer lets its title be read after the release,
    // even if the notice has closed by then.
    auto alert = std::dynamic_pointer_cast<AlertController>(card->presentedViewController());
    ui::test::release(*card->errorLbl());
    EXPECT_EQ(Pasteboard::general().string(), "E: Sub-process /usr/bin/dpkg returned an error code (1)");
    EXPECT_EQ(Pasteboard::general().changeCount(), changes + 1) << "once per press";
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "The error has been copied");
    EXPECT_TRUE(alert->message().empty());
    const auto shownAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(ui::test::runUntil([&] { return card->presentedViewController() == nullptr; })) << "the notice closes itself";
    // The clock starts when the test has seen the notice, a little after it appeared, so the bound
    // is 0.3 seconds and not the full 0.5.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - shownAt).count(), 0.3) << "after half a second";
    EXPECT_EQ(presenter.root->presentedViewController(), card) << "the card stays";
}

TEST(ErrorCard, AlwaysDarkWithALightStatusBar)
{
    // With the system set to light, a dark style can't be inherited from it and must come from the
    // card.
    Application::shared().setSystemAppearanceLight(true);
    Presenter presenter;
    auto card = ErrorViewController::make();
    card->showWithTitle("Error", "Something failed while refreshing the sources.", 2, "Close", "Retry", std::function<void()>());
    presenter.present(card);
    EXPECT_TRUE(ui::test::runUntil([&] { return card->traitCollection().userInterfaceStyle == UserInterfaceStyle::Dark; }));
    EXPECT_EQ(card->traitCollection().userInterfaceStyle, UserInterfaceStyle::Dark);
    EXPECT_EQ(card->preferredStatusBarStyle(), StatusBarStyle::LightContent);
    EXPECT_EQ(presenter.window->statusBarStyle(), StatusBarStyle::LightContent) << "the window's status bar follows the card";
    EXPECT_TRUE(snapshot(*presenter.window->rootView(), "error-card.png"));
}

TEST(ErrorCard, SixtyLinesOfErrorsScrollInsideTheCardAndItsButtonIsClicked)
{
    Presenter presenter;
    // The smallest window, where 60 lines of errors can't all fit, so the card has to limit its
    // height and scroll the message.
    presenter.window->setFrame({ 0, 0, Window::kMinimumWidth, Window::kMinimumHeight });
    auto card = ErrorViewController::make();
    std::string message;
    for (int line = 1; line <= 60; ++line)
        message += "E: Sub-process /usr/bin/dpkg returned an error code (" + std::to_string(line) + ")\n";
    card->showWithTitle("Installation failed", message, 1, "OK", "", std::function<void()>());
    presenter.present(card);
    card->view()->layoutIfNeeded();

    // Frames are taken in window coordinates, so the card and its button can be compared directly
    // with the window's height.
    const Rect box = card->containerView()->frameInWindow();
    const Rect ok = card->closeBtn()->frameInWindow();
    EXPECT_GE(box.y, 0.0);
    EXPECT_LE(box.maxY(), Window::kMinimumHeight);
    EXPECT_GE(ok.y, 0.0);
    EXPECT_LE(ok.maxY(), Window::kMinimumHeight) << "the OK button is in the window";
    auto scroll = card->messageScrollView();
    EXPECT_TRUE(scroll->isScrollEnabled());
    // Content taller than its frame is what makes scrolling possible; the largest offset must then
    // be above 0.
    EXPECT_GT(scroll->contentSize().height, scroll->frame().height) << "the message scrolls";
    scroll->setContentOffset(scroll->maximumContentOffset());
    EXPECT_GT(scroll->contentOffset().y, 0.0);

    ui::test::tap(*card->closeBtn());
    EXPECT_TRUE(ui::test::runUntil([&] { return presenter.cardGone(card); }));
}

TEST(ErrorCard, ControlAndDirectionCharactersOfAReportAreShownAsWhatTheyAre)
{
    struct Row {
        const char* name;
        std::string title;
        std::string message;
        std::string shownTitle;
        std::string shownMessage;
    };
    // An escape character is shown as the four characters \x1b, and a carriage return as \x0d,
    // while line feeds and tabs stay as they are. The direction override U+202E is spelled out,
    // because left in place it would draw "gnp.exe" as "exe.png". In these literals a hex escape
    // takes in every hex digit after it, so the character that follows one must not be such a
    // digit.
    const Row rows[] = {
        { "a terminal's escapes", "Can't install\x1b[8m", "E: evil: \x1b[2J\x1b]0;title\x07 failed\r\nE: next",
            "Can't install\\x1b[8m", "E: evil: \\x1b[2J\\x1b]0;title\\x07 failed\\x0d\nE: next" },
        { "a reversed file name", "\u202Egnp.exe", "dpkg: error processing archive /var/cache/\u202Egnp.exe (--unpack):\n\tinvalid",
            "<U+202E>gnp.exe", "dpkg: error processing archive /var/cache/<U+202E>gnp.exe (--unpack):\n\tinvalid" },
        { "an ordinary report", "Can't install", "E: Sub-process /usr/bin/dpkg returned an error code (1)", "Can't install",
            "E: Sub-process /usr/bin/dpkg returned an error code (1)" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Presenter presenter;
        auto card = ErrorViewController::make();
        card->showWithTitle(row.title, row.message, 1, "Close", "", ZPErrorSelector());
        presenter.present(card);
        EXPECT_EQ(card->errorTitle()->text(), row.shownTitle);
        EXPECT_EQ(card->errorLbl()->text(), row.shownMessage);
        EXPECT_EQ(card->errorTxt, row.message) << "the report itself is kept as it came";
        ui::test::tap(*card->closeBtn());
        ASSERT_TRUE(ui::test::runUntil([&] { return presenter.cardGone(card); }));
    }
}

// The lines of a shown label as its widget lays them out: the text at the widget's width, with
// its alignment, as QLabel draws plain text.
struct ShownLines {
    // One rectangle per line, measured from the left edge and top of the laid-out text, as wide as
    // its ink and not as the label.
    std::vector<QRectF> lines;
    QString text; // the characters the lines show, break opportunities left out
};
// Lays the text out again with the label's own text, font, alignment and wrapping, because QLabel
// offers no access to its lines.
static ShownLines shownLines(const QLabel& label)
{
    ShownLines shown;
    QTextLayout layout(label.text(), label.font());
    QTextOption option(label.alignment());
    // WordWrap breaks only between words, so a word wider than the label would stick out here
    // unless the text holds break opportunities inside it.
    option.setWrapMode(label.wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    const double width = label.contentsRect().width();
    layout.beginLayout();
    double y = 0;
    // createLine returns an invalid line once the text is used up. The width must be set on each
    // line before its height and length are read, since it decides how much text the line takes.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition({ 0, y });
        y += line.height();
        // The line's ink, placed as the alignment places it.
        const double inkWidth = line.naturalTextWidth();
        // Left-aligned text keeps x at 0. In a width of 300, a line with 100 of ink starts at 100
        // when centred and at 200 when right-aligned.
        double x = 0;
        if (label.alignment() & Qt::AlignHCenter)
            x = (width - inkWidth) / 2;
        else if (label.alignment() & Qt::AlignRight)
            x = width - inkWidth;
        shown.lines.push_back({ x, line.y(), inkWidth, line.height() });
        shown.text += label.text().mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // Zero-width spaces only mark where a line may break. Without them the text can be compared
    // with what was passed in.
    shown.text.remove(QChar(0x200B));
    return shown;
}

// A message or a title with a word longer than a line (an address, a path, a checksum): every
// character of it is shown within the card, line by line, in a wide and in a narrow window.
TEST(ErrorCard, AWordLongerThanALineWrapsInsideTheCard)
{
    std::string word;
    // Index 25 gives z and index 26 starts again at a. The 200 letters hold no space or hyphen, so
    // the word has no natural place to break.
    for (int i = 0; i < 200; ++i)
        word += char('a' + i % 26);
    const std::string message = "Cannot reach https://" + word + "/ now.";
    struct Size {
        double width, height;
    };
    for (const Size size : { Size { 1000, 720 }, Size { 520, 560 } }) {
        SCOPED_TRACE(std::to_string(int(size.width)) + "x" + std::to_string(int(size.height)));
        Presenter presenter;
        presenter.window->setFrame({ 0, 0, size.width, size.height });
        auto card = ErrorViewController::make();
        card->showWithTitle(word, message, 1, "OK", "", ZPErrorSelector());
        presenter.present(card);
        card->view()->layoutIfNeeded();
        const Rect box = card->containerView()->frameInWindow();
        EXPECT_GE(box.x, 0.0);
        EXPECT_LE(box.maxX(), size.width);
        // Each label goes with the text it was given. Comparing the text finds characters that
        // were dropped, and the rectangles find those that were laid out but cut off.
        for (const auto& [label, text] : { std::pair { card->errorLbl(), message }, std::pair { card->errorTitle(), word } }) {
            const std::string which = label == card->errorLbl() ? "message" : "title";
            // The lines must be measured on the inner QLabel that draws the text; findChild
            // returns null if there is none.
            auto* drawn = label->widget()->findChild<QLabel*>();
            ASSERT_TRUE(drawn) << which;
            const ShownLines shown = shownLines(*drawn);
            EXPECT_EQ(shown.text.toStdString(), text) << which << ": characters are missing";
            ASSERT_FALSE(shown.lines.empty()) << which;
            const Rect frame = label->frameInWindow();
            for (const QRectF& line : shown.lines) {
                // Half a pixel of tolerance, since ink widths are fractional and the label's width
                // is a whole number.
                EXPECT_GE(line.left(), -0.5) << which << ": a line is cut at the left edge";
                EXPECT_LE(line.right(), drawn->contentsRect().width() + 0.5) << which << ": a line is cut at the right edge";
                // Within the card, whatever the label's own frame.
                EXPECT_GE(frame.x + line.left(), box.x - 0.5) << which;
                EXPECT_LE(frame.x + line.right(), box.maxX() + 0.5) << which;
            }
            // Lines are stacked downwards, so if the last one fits, those above it do too.
            EXPECT_LE(shown.lines.back().bottom(), drawn->contentsRect().height() + 1) << which << ": lines are cut at the bottom";
        }
        snapshot(*presenter.window->rootView(), "error-card-long-word-" + std::to_string(int(size.width)) + ".png");
        ui::test::tap(*card->closeBtn());
        ASSERT_TRUE(ui::test::runUntil([&] { return presenter.cardGone(card); }));
    }
}

TEST(ErrorCard, ALongTitleAndMessageAreReadToTheirEndWithTheWheelInTheSmallestWindow)
{
    Presenter presenter;
    presenter.window->setFrame({ 0, 0, Window::kMinimumWidth, Window::kMinimumHeight });
    auto card = ErrorViewController::make();
    std::string title;
    for (int part = 0; part < 12; ++part)
        title += "Could not reach https://example.invalid/dists/stable/Release (" + std::to_string(part) + ") ";
    // The end markers make the last words of the long texts recognisable, so a shortened text
    // could not pass for a whole one.
    title += "TITLE-END";
    std::string message;
    for (int line = 1; line <= 30; ++line)
        message += "E: Sub-process /usr/bin/dpkg returned an error code (" + std::to_string(line) + ")\n";
    message += "MESSAGE-END";
    card->showWithTitle(title, message, 2, "OK", "Retry", std::function<void()>());
    presenter.present(card);
    card->view()->layoutIfNeeded();

    // The card and its buttons are in the window.
    const Rect box = card->containerView()->frameInWindow();
    EXPECT_GE(box.y, 0.0);
    EXPECT_LE(box.maxY(), Window::kMinimumHeight);
    // Checked before any scrolling: both buttons must lie within the card from the start.
    for (const auto& button : { card->closeBtn(), card->otherButton() }) {
        const Rect frame = button->frameInWindow();
        EXPECT_GE(frame.y, box.y);
        EXPECT_LE(frame.maxY(), box.maxY()) << button->currentTitle() << " is out of the card";
    }
    // Every line of the title and of the message comes into the card's visible part as the
    // wheel turns: the first line of the title at the start, the message's last at the end.
    auto scroll = card->messageScrollView();
    // Read once, because turning the wheel moves the content and not the scroll view. The labels'
    // frames are read again at each check.
    const Rect shown = scroll->frameInWindow();
    // Tests a point just inside the label's first or last line. For a label from 10 to 50 that is
    // 11 or 49, and it must lie in both the scroll view and the card.
    const auto visible = [&](const std::shared_ptr<Label>& label, bool end) {
        const Rect frame = label->frameInWindow();
        const double y = end ? frame.maxY() - 1 : frame.y + 1;
        return label->isVisibleOnScreen() && y >= shown.y && y <= shown.maxY() && y >= box.y && y <= box.maxY();
    };
    EXPECT_TRUE(visible(card->errorTitle(), false)) << "the title's first line is not in the card";
    // The limit of 200 turns ends the loop if scrolling stalls, and the check after it then
    // reports the failure.
    for (int turn = 0; turn < 200 && !visible(card->errorLbl(), true); ++turn)
        ui::test::wheel(*scroll, 120);
    EXPECT_TRUE(visible(card->errorLbl(), true)) << "the message's last line never came into the card";
    // 11 is the length of MESSAGE-END.
    EXPECT_EQ(card->errorLbl()->displayedText().substr(card->errorLbl()->displayedText().size() - 11), "MESSAGE-END");
}
