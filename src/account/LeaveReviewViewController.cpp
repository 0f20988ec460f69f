/*
 * Shows a card for rating and reviewing a package, and carries the review from input to answer.
 * review() checks the form, hands texts that mention a problem to the delegate, and otherwise
 * stores the rating locally before posting it through ZPPackageRatings. The answer returns on the
 * main thread to showAnswer, which closes the form and has the presenting screen show the result.
 * m_posting is set between those two steps and blocks a second post. loadView has to run before
 * the text is read or a review is sent, because those methods use the fields unchecked.
 */
#include "account/LeaveReviewViewController.h"
#include "kit/ZPSharedParts.h"

#include "account/AllReviewsViewController.h"

#include "kit/ErrorViewController.h"
#include "kit/theme/ZPPalette.h"
#include "database/model/ZPRPackage.h"
#include "framework/data/StringEncoding.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Application.h"
#include "webservices/maker/ZPAccount.h"
#include "webservices/maker/ZPPackageRatings.h"

#include <algorithm>
#include <cctype>
#include "database/packages/ZPRPackages.h"

namespace tessaline {

using namespace ui;

namespace {
// The card's size and the text height fit the fixed offsets in layout(): the text view ends at 156
// + 170 = 326, above the notice at 330, and the buttons end at 404, 16 above the card's edge.
// Change them together.
constexpr double kCardWidth = 420;
constexpr double kCardHeight = 420;
// The text view gives up height first when the window is short; below this the card scrolls out.
constexpr double kMinimumTextHeight = 80;
constexpr double kTextHeight = 170;
const Color kButtonGrey = Color::white(0.24);

// Works byte by byte, which is enough for the ASCII words it is compared with. The unsigned char
// matters: std::tolower is undefined for the negative values that UTF-8 bytes can have as plain
// char.
std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}
} // namespace

LeaveReviewViewController::LeaveReviewViewController()
{
    setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
}

void LeaveReviewViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_containerView = std::make_shared<View>();
    m_containerView->setCornerRadius(15);
    root->addSubview(m_containerView);
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The handlers below are stored in views this form owns, so they take a weak pointer and lock
    // it when they run. A form that is gone gives null, which the cast passes on and each handler
    // checks.
    auto self = [weak] { return std::static_pointer_cast<LeaveReviewViewController>(weak.lock()); };

    m_reviewTitle = std::make_shared<Label>();
    m_reviewTitle->setText(ZPLocalizedString("Write a Review"));
    m_reviewTitle->setFont(Font::boldSystemFontOfSize(20));
    m_reviewTitle->setTextAlignment(TextAlignment::Center);
    m_containerView->addSubview(m_reviewTitle);
    // Each handler copies its own star, counted from 1, while the button's place in
    // m_ratingButtons counts from 0.
    for (std::int64_t star = 1; star <= 5; ++star) {
        auto button = std::make_shared<Button>();
        button->setTitle(starGlyph(false));
        button->titleLabel()->setFont(Font::systemFontOfSize(28));
        button->addTarget(ControlEvent::TouchUpInside, [self, star] {
            if (auto form = self())
                form->setRating(star);
        });
        m_ratingButtons.push_back(button);
        m_containerView->addSubview(button);
    }
    m_reviewTitleTextField = std::make_shared<TextField>();
    m_reviewTitleTextField->setPlaceholder(ZPLocalizedString("Title"));
    m_reviewTitleTextField->setCornerRadius(10);
    m_containerView->addSubview(m_reviewTitleTextField);
    m_reviewTextView = std::make_shared<TextView>();
    m_reviewTextView->setCornerRadius(10);
    // A placeholder of the editor's own: it is never text that could be posted or typed after.
    m_reviewTextView->setPlaceholder(ZPLocalizedString(kPlaceholder));
    m_reviewTextView->setTextColor(writtenTextColor());
    // Typing, pasting or dropping stops at the longest review the service takes.
    m_reviewTextView->shouldChangeText = &LeaveReviewViewController::acceptsEdit;
    m_containerView->addSubview(m_reviewTextView);
    m_noticeLbl = std::make_shared<Label>();
    m_noticeLbl->setFont(Font::systemFontOfSize(13));
    m_noticeLbl->setTextAlignment(TextAlignment::Center);
    m_containerView->addSubview(m_noticeLbl);
    // Cancel and Review differ only in title and method, so the method is passed as a member
    // pointer. The locked pointer in the handler keeps the form alive until the called method
    // returns, even if it dismisses the form.
    auto makeButton = [&](const char* title, void (LeaveReviewViewController::*operation)()) {
        auto button = std::make_shared<Button>();
        button->setTitle(ZPLocalizedString(title));
        button->setCornerRadius(15);
        button->setBackgroundColor(kButtonGrey);
        button->setTitleColor(Color::whiteColor());
        button->addTarget(ControlEvent::TouchUpInside, [self, operation] {
            if (auto form = self())
                ((*form).*operation)();
        });
        m_containerView->addSubview(button);
        return button;
    };
    m_cancelBtn = makeButton("Cancel", &LeaveReviewViewController::cancel);
    m_reviewBtn = makeButton("Review", &LeaveReviewViewController::review);
    root->layoutHandler = [weak, this] {
        if (weak.lock())
            layout();
    };
}

void LeaveReviewViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    // Escape closes the form like its cancel button.
    navigationItem().setLeftBarButtonItem(BarButtonItem::withTitle(ZPLocalizedString("Cancel"), [weak = std::weak_ptr<ViewController>(weak_from_this())] {
        if (auto self = std::static_pointer_cast<LeaveReviewViewController>(weak.lock()))
            self->cancel();
    }));
    // Must come after the item is set, because front() needs a list that is not empty.
    navigationItem().leftBarButtonItems.front()->closesScreen = true;
    layout();
}

void LeaveReviewViewController::layout()
{
    if (!m_containerView)
        return;
    const Rect bounds = view()->bounds();
    const double width = std::max(0.0, std::min(kCardWidth, bounds.width - 32));
    // A window shorter than the card takes the difference from the text view, so the buttons stay
    // on screen.
    const double shortBy = std::clamp(kCardHeight + 16 - bounds.height, 0.0, kTextHeight - kMinimumTextHeight);
    // shortBy lies between 0 and 90. A window 400 high gives 36: the card is 384, the text view
    // 134, and the notice and buttons move up by the same 36. A window 300 high reaches the limit
    // of 90, so the text view stays at 80 and the card, then 330, starts at the top edge.
    const double height = kCardHeight - shortBy;
    m_containerView->setFrame({ (bounds.width - width) / 2, std::max(0.0, (bounds.height - height) / 2), width, height });
    const double inner = std::max(0.0, width - 32);
    m_reviewTitle->setFrame({ 16, 16, inner, 28 });
    // Five buttons of 44 form a centred row of 220, which starts at x 100 on a card 420 wide.
    const double starsWidth = 5 * 44;
    for (std::size_t i = 0; i < m_ratingButtons.size(); ++i)
        m_ratingButtons[i]->setFrame({ (width - starsWidth) / 2 + 44 * double(i), 52, 44, 44 });
    m_reviewTitleTextField->setFrame({ 16, 106, inner, 40 });
    m_reviewTextView->setFrame({ 16, 156, inner, kTextHeight - shortBy });
    m_noticeLbl->setFrame({ 16, 330 - shortBy, inner, 20 });
    // The two buttons share the inner width less a gap of 12: on a full card 388 gives 188 each,
    // from 16 to 204 and from 216 to 404.
    const double half = std::max(0.0, (inner - 12) / 2);
    m_cancelBtn->setFrame({ 16, 356 - shortBy, half, 48 });
    m_reviewBtn->setFrame({ 16 + half + 12, 356 - shortBy, half, 48 });
}

void LeaveReviewViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    if (!palette || !m_containerView)
        return;
    // Partly transparent, so the screen underneath stays faintly visible around the card.
    view()->setBackgroundColor(palette->backgroundColor().withAlpha(0.85));
    m_containerView->setBackgroundColor(palette->foregroundColor());
    m_reviewTitle->setTextColor(palette->primaryTextColor());
    m_reviewTitleTextField->setTextColor(palette->primaryTextColor());
    // The fields stand out from the card: a lighter shade on the dark styles' card, the page's
    // white on the light style's grey one.
    const Color field = palette->barStyle() == 1 ? palette->highlightColor() : palette->backgroundColor();
    m_reviewTitleTextField->setBackgroundColor(field);
    m_reviewTitleTextField->setFieldColor(field);
    m_reviewTextView->setBackgroundColor(field);
    m_reviewTextView->setTextColor(palette->primaryTextColor());
    for (const auto& star : m_ratingButtons)
        star->setTitleColor(palette->tintColor());
    // The notice's colour depends on the style and on m_noticeIsProblem, so it is worked out again
    // whenever the palette changes.
    colourNotice();
}

// Called on a palette change and on each new notice; without a palette or a label it leaves the
// colour alone.
void LeaveReviewViewController::colourNotice()
{
    auto colours = palette();
    if (!colours || !m_noticeLbl)
        return;
    // The notice reads on the card: a light red on the dark styles' card, a deep one on the light
    // style's pale grey, where the light red would fade.
    if (m_noticeIsProblem)
        m_noticeLbl->setTextColor(colours->barStyle() == 1 ? Color::rgb(1, 0.4, 0.4) : Color::rgb(0.75, 0.1, 0.1));
    else
        m_noticeLbl->setTextColor(colours->secondaryTextColor());
}

// Lights the first n stars: 3 lights indexes 0 to 2 and clears 3 and 4. The number is stored
// unchecked, and review() refuses one outside 1 to 5. The notice is emptied because it may still
// be asking for stars.
void LeaveReviewViewController::setRating(std::int64_t n)
{
    for (std::size_t i = 0; i < m_ratingButtons.size(); ++i)
        m_ratingButtons[i]->setTitle(starGlyph(std::int64_t(i) < n));
    m_rate = n;
    showNotice("");
}

// Reads the state back from the glyph on the button, so it reports what is displayed and not
// m_rate. An index past the last star is simply not lit.
bool LeaveReviewViewController::isStarLit(std::size_t index) const
{
    return index < m_ratingButtons.size() && m_ratingButtons[index]->currentTitle() == starGlyph(true);
}

// Counts UTF-16 units, so an emoji outside the basic plane costs two. With 10 units present,
// replacing 4 with 3 gives 9. The replaced count is capped at the current length, as the unsigned
// subtraction would otherwise wrap round to a huge number. A result exactly at the limit is
// accepted.
bool LeaveReviewViewController::acceptsEdit(const std::string& current, std::size_t replacedUnits, const std::string& inserted)
{
    const std::size_t length = StringEncoding::utf16CodeUnits(current).size();
    const std::size_t replaced = std::min(replacedUnits, length);
    return length - replaced + StringEncoding::utf16CodeUnits(inserted).size() <= kMaximumTextLength;
}

// Replaces the whole text, so everything present counts as replaced and only the new text's length
// decides. On false the old text is left as it was.
bool LeaveReviewViewController::pasteReviewText(const std::string& text)
{
    const std::string current = reviewText();
    if (!acceptsEdit(current, StringEncoding::utf16CodeUnits(current).size(), text))
        return false;
    m_reviewTextView->setText(text);
    return true;
}

Color LeaveReviewViewController::writtenTextColor() const
{
    // What the user writes reads in the style's text colour; only the placeholder is dimmed.
    auto colours = palette();
    return colours ? colours->primaryTextColor() : Color::whiteColor();
}

std::string LeaveReviewViewController::reviewText() const
{
    return m_reviewTextView->text();
}

// Looks for the words anywhere, inside longer ones too: "Crashes" and "debugging" both match,
// while "failed" does not. Title and text are searched separately, so no match can span the two.
bool LeaveReviewViewController::mentionsProblem(const std::string& title, const std::string& text)
{
    for (const std::string& field : { title, text }) {
        const std::string folded = lowered(field);
        for (const char* word : { "bug", "crash", "fails", "issue" })
            if (folded.find(word) != std::string::npos)
                return true;
    }
    return false;
}

std::string LeaveReviewViewController::messageForAnswer(const std::string& answer)
{
    return reviewAnswerMessage(answer);
}

void LeaveReviewViewController::showNotice(const std::string& text, bool problem)
{
    // Set before colourNotice(), which reads it to pick the colour.
    m_noticeIsProblem = problem;
    colourNotice();
    if (m_noticeLbl)
        m_noticeLbl->setText(text);
}

void LeaveReviewViewController::cancel()
{
    dismissViewControllerAnimated(true);
}

void LeaveReviewViewController::review()
{
    // A post is still waiting for its answer; showAnswer() opens the way again.
    if (m_posting)
        return;
    const std::string title = m_reviewTitleTextField->text();
    const std::string text = reviewText();
    // Comes before the star and account checks, so a problem can be reported to the delegate
    // without a rating or a sign-in.
    if (mentionsProblem(title, text)) {
        // Nothing is stored or sent: the delegate offers to write to the developer first.
        auto delegate = m_delegate;
        // Copied along with the delegate and texts, so the closure does not need the form once it
        // is dismissed. It stays optional because no star may have been chosen yet.
        auto rate = m_rate;
        // The delegate is called only once the form has closed, so whatever it shows does not meet
        // a form still on screen.
        dismissViewControllerAnimated(true, [delegate, title, text, rate] {
            if (auto target = delegate.lock())
                target->showReviewWarningWithTitle(title, text, rate);
        });
        return;
    }
    // A post without stars would overwrite the stored rating with nothing, and one without an
    // account would be nobody's review.
    if (!m_rate || *m_rate < 1 || *m_rate > 5) {
        showNotice(ZPLocalizedString("Choose one to five stars"));
        return;
    }
    const auto username = ZPAccount::instance().returnUsername();
    if (!username || username->empty()) {
        showNotice(ZPLocalizedString("Sign in to your account to leave a review"));
        return;
    }
    // Uses the same unit and limit as acceptsEdit(), so a text that was accepted while typing is
    // not refused here.
    if (StringEncoding::utf16CodeUnits(text).size() > kMaximumTextLength) {
        showNotice(ZPLocalizedString("The review is too long"));
        return;
    }
    // The identifier stands in for the name in the answer's title when there is no store, no
    // stored package or an empty name.
    std::string packageName = m_packageIdentifier;
    // Without a store, the name lookup and the local rating are skipped but the review is still
    // posted.
    if (auto store = ObjectStore::defaultStore()) {
        if (auto package = store->objectForPrimaryKey<ZPRPackage>(Value(m_packageIdentifier)); package && package->name && !package->name->empty())
            packageName = *package->name;
        const std::int64_t rate = *m_rate;
        // The local rating is written before the service has answered. A failure is only logged
        // and does not stop the post.
        if (auto error = ZPRPackages::sharedPackages().setRating(m_packageIdentifier, rate))
            ZPLog("Rating of %s not stored: %s", m_packageIdentifier.c_str(), error->localizedDescription.c_str());
    }
    // Set before the request starts, so a further call returns at once; the disabled button shows
    // the same state to the user.
    m_posting = true;
    m_reviewBtn->setEnabled(false);
    // The post may take a while: the form says it is on its way while the button waits.
    showNotice(ZPLocalizedString("Sending your review\u2026"), false);
    auto client = std::make_shared<ZPPackageRatings>(*username);
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The callback captures client without using it, which keeps the client alive while its
    // callback is held. The form is held weakly, so a slow request does not keep a closed form in
    // memory.
    client->postRatingReview(m_packageIdentifier, text, title, *m_rate, [weak, client, packageName](std::optional<std::string> answer) {
        // The answer changes views, so it moves to the main thread first. A missing answer becomes
        // an empty string, and if the form has been destroyed by then nothing is shown.
        performOnMainThread([weak, answer = answer.value_or(""), packageName] {
            if (auto form = std::static_pointer_cast<LeaveReviewViewController>(weak.lock()))
                form->showAnswer(answer, packageName);
        });
    }, m_requestTimeout);
}

// Runs for each kind of answer, failures included: messageForAnswer() turns it into the card's
// text, and a package called Foo gives the title "Foo Review" in English.
void LeaveReviewViewController::showAnswer(const std::string& answer, const std::string& packageName)
{
    m_posting = false;
    m_reviewBtn->setEnabled(true);
    auto delegate = m_delegate;
    auto card = ErrorViewController::make();
    card->showWithTitle(stringWithFormatArguments(ZPLocalizedString("%@ Review"), { packageName }), messageForAnswer(answer), 1,
        ZPLocalizedString("OK"), "", std::function<void()>());
    card->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
    m_lastCard = card;
    // Fetched before dismissing, while the form still has a presenter. The card needs it, because
    // the form is leaving the screen and cannot present the card itself.
    auto presenter = presentingViewController();
    // Once the form is closed, the delegate updates its rating first and the card then appears
    // over the presenter. The closure holds its own copies, so it does not depend on the form
    // still existing.
    dismissViewControllerAnimated(true, [delegate, card, presenter] {
        if (auto target = delegate.lock())
            target->updateRatingInfo();
        if (presenter)
            presenter->presentViewController(card, true);
    });
}

} // namespace tessaline
