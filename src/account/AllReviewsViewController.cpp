/*
 * Shows the reviews of one package as a list, opens one in full with its votes, and sends a
 * written reply. The list reads its rows each time it appears and hands a copy of the tapped
 * review, with the maintainer's name, to the full screen, so identifier and maintainer have to be
 * set before the list is shown. The full screen sends votes itself and presents the form for text;
 * the form refers back to it weakly and, after an answer, has it read the review again and show
 * the result. Screens are changed on the main thread, through weak references that skip a screen
 * already gone.
 */
#include "account/AllReviewsViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPSharedParts.h"
#include "kit/extensions/RichText.h"

#include "account/LeaveReviewViewController.h"
#include "kit/ErrorViewController.h"
#include "kit/theme/ZPPalette.h"
#include "framework/data/StringEncoding.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ScrollView.h"
#include "webservices/maker/ZPAccount.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tessaline {

using namespace ui;

namespace reviews {

std::string clipped(const std::string& text, std::size_t maximumBytes)
{
    return clippedText(text, maximumBytes);
}

// Works byte by byte: a letter or digit right after any other ASCII character starts a word and is
// raised, the following ones are lowered. "iOS-ready 2ND" becomes "Ios-Ready 2nd": the hyphen and
// the blank start new words, while the digit 2 uses up the word start, so "ND" is lowered.
std::string capitalizedTitle(const std::string& title)
{
    std::string out = clipped(title, kMaximumTitleLength);
    bool wordStart = true;
    for (char& c : out) {
        // The ctype functions are undefined for negative values, which a plain char can hold for
        // bytes above 127.
        const unsigned char u = static_cast<unsigned char>(c);
        // In UTF-8 these bytes are pieces of longer characters; changing the case of a single one
        // would break the character. They count as the inside of a word, so an ASCII letter that
        // follows is lowered and not raised.
        if (u >= 0x80) {
            wordStart = false;
            continue;
        }
        if (std::isalnum(u)) {
            c = char(wordStart ? std::toupper(u) : std::tolower(u));
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return out;
}

// The result has five glyphs whatever the rating: 3 gives three of the first kind and two of the
// other. A rating below zero marks none and one above five marks all, so the service's number
// needs no range check.
std::string stars(std::int64_t rating)
{
    std::string out;
    for (std::int64_t i = 0; i < 5; ++i)
        out += starGlyph(i < rating);
    return out;
}

// The counts arrive as text, not numbers, so they are treated like any other text of the service.
// Clipping comes before escaping; the other way round, the cut could fall inside an entity such as
// "&amp;" and leave half of it on screen.
std::string voteHTML(const ZPReviews& review)
{
    return "<span style=\"color:#ff0000\">+" + escapedHTML(clipped(review.upvotes, kMaximumCountLength)) + " </span><span style=\"color:#7587ff\">-"
        + escapedHTML(clipped(review.downvotes, kMaximumCountLength)) + "</span>";
}

// With a reply, an announcement in italics goes in front of the review's own text, so it stays in
// sight when the row cuts a long review off. The name is put into the sentence first and the whole
// sentence escaped after, so markup characters in a name appear as typed.
std::string rowHTML(const ZPReviews& review, const std::string& maintainer)
{
    const std::string text = escapedHTML(clipped(review.desc, kMaximumTextLength));
    if (!review.reply)
        return text;
    return "<i>" + escapedHTML(stringWithFormatArguments(ZPLocalizedString("Developer \"%@\" replied\n\n"), { clipped(maintainer, kMaximumNameLength) })) + "</i>"
        + text;
}

// Here the reply follows the review. Both are clipped separately, so a review of full length
// cannot push the reply out, and the escaping is done after the format is filled, which covers the
// name and the reply in one go.
std::string fullHTML(const ZPReviews& review, const std::string& maintainer)
{
    const std::string text = escapedHTML(clipped(review.desc, kMaximumTextLength));
    if (!review.reply)
        return text;
    return text + "<i>"
        + escapedHTML(stringWithFormatArguments(ZPLocalizedString("\n\nDeveloper \"%@\" reply:\n%@"),
            { clipped(maintainer, kMaximumNameLength), clipped(*review.reply, kMaximumTextLength) }))
        + "</i>";
}

} // namespace reviews

namespace {
std::shared_ptr<Label> label(const Font& font, int lines = 1)
{
    auto made = std::make_shared<Label>();
    made->setFont(font);
    made->setNumberOfLines(lines);
    return made;
}

// Shared by the list's cells and the full screen. The review's text is left to the callers,
// because a row only announces a reply while the full screen prints it.
void fill(const ZPReviews& review, const std::shared_ptr<Label>& title, const std::shared_ptr<Label>& name, const std::shared_ptr<Label>& starsLbl,
    const std::shared_ptr<Label>& vote)
{
    title->setText(reviews::capitalizedTitle(review.title));
    name->setText(reviews::clipped(review.name, reviews::kMaximumNameLength));
    starsLbl->setText(reviews::stars(review.rating));
    vote->setAttributedTextFromHTML(reviews::voteHTML(review));
}

std::int32_t reviewNumberOf(const ZPReviews& review)
{
    // The service's id is text; its leading digits are the number, anything else is 0.
    const long long parsed = std::strtoll(review.reviewID.c_str(), nullptr, 10);
    // An id too long even for strtoll stops at the limit of long long, and the clamp then brings
    // it into 32 bits: "3000000000" becomes 2147483647 and does not wrap to a negative number.
    return std::int32_t(std::clamp<long long>(parsed, INT32_MIN, INT32_MAX));
}

// Builds a card with a single button and an empty handler, but does not present it: the caller
// keeps the pointer and decides when it is shown.
std::shared_ptr<ErrorViewController> card(const std::string& title, const std::string& message)
{
    auto made = ErrorViewController::make();
    made->showWithTitle(title, message, 1, ZPLocalizedString("OK"), "", std::function<void()>());
    made->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
    return made;
}
} // namespace

// The labels are children of the rounded view and not of the cell, so their frames are relative to
// that card. Frames are left to layoutSubviews, since the width is not known yet.
AllReviewsCell::AllReviewsCell()
    : TableViewCell(TableViewCellStyle::Default, "cell")
{
    view = std::make_shared<View>();
    view->setCornerRadius(13);
    titleLbl = label(Font::boldSystemFontOfSize(16));
    nameLbl = label(Font::systemFontOfSize(13));
    starsLbl = label(Font::systemFontOfSize(15));
    voteLbl = label(Font::systemFontOfSize(13));
    voteLbl->setTextAlignment(TextAlignment::Right);
    // Four lines is the most a row can offer, as its height is fixed: 175 less 16 gives a card of
    // 159, of which 159 - 72 = 87 is left for this label.
    commentLbl = label(Font::systemFontOfSize(15), 4);
    for (const auto& part : { titleLbl, nameLbl, starsLbl, voteLbl, commentLbl })
        view->addSubview(part);
    contentView()->addSubview(view);
}

// Everything is derived from the cell's width. At 320 the card is 288 wide and inner is 256: the
// title takes 166 from x 16, and the votes start at 182 and end at 272, which is 16 + 256. The
// lower bounds of zero keep a very narrow cell from getting negative sizes.
void AllReviewsCell::layoutSubviews()
{
    TableViewCell::layoutSubviews();
    const Rect bounds = this->bounds();
    view->setFrame({ 16, 8, std::max(0.0, bounds.width - 32), std::max(0.0, bounds.height - 16) });
    const double inner = std::max(0.0, view->frame().width - 32);
    titleLbl->setFrame({ 16, 14, std::max(0.0, inner - 90), 22 });
    voteLbl->setFrame({ 16 + std::max(0.0, inner - 90), 14, 90, 20 });
    starsLbl->setFrame({ 16, 38, 100, 20 });
    // Starts 4 after the stars end at 116, and the 104 taken off makes it end at the same right
    // edge as the votes.
    nameLbl->setFrame({ 120, 40, std::max(0.0, inner - 104), 18 });
    commentLbl->setFrame({ 16, 64, inner, std::max(0.0, view->frame().height - 72) });
}

void AllReviewsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_reviewsTableView = std::make_shared<TableView>();
    m_reviewsTableView->separatorColor = Color::clearColor();
    m_reviewsTableView->registerCell("cell", [](const std::string&) { return std::make_shared<AllReviewsCell>(); });
    view()->addSubview(m_reviewsTableView);
    // The view stores the handler below, so a strong pointer to the controller could keep the two
    // alive through each other. The lock tells whether the captured this still exists before it is
    // used.
    std::weak_ptr<ViewController> weak = weak_from_this();
    view()->layoutHandler = [weak, this] {
        if (weak.lock())
            m_reviewsTableView->setFrame(view()->bounds());
    };
}

void AllReviewsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("All Reviews"));
    // shared_from_this needs a controller already owned by a shared_ptr, so this cannot move into
    // a constructor. The table it is given to was made in loadView.
    auto self = std::static_pointer_cast<AllReviewsViewController>(shared_from_this());
    m_reviewsTableView->dataSource = self;
    m_reviewsTableView->delegate = self;
}

// Reading on each appearance also brings the list up to date after a return from the full screen,
// whose votes and replies change only that screen's own copy.
void AllReviewsViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_reviewsTableView->setBackgroundColor(Color::clearColor());
    reloadReviews();
}

// A new client is made for each read and captured by its own callback, which keeps it alive until
// the parsed reviews have been taken from it. What goes on to the main thread is a separate list
// and a flag, so that part does not need the client.
void AllReviewsViewController::reloadReviews()
{
    auto client = std::make_shared<ZPPackageRatings>(std::string());
    std::weak_ptr<ViewController> weak = weak_from_this();
    client->getReviews(m_packageIdentifier, [weak, client](std::optional<std::string> answer) {
        auto list = client->packageReviews();
        const bool read = answer.has_value();
        // The lambda is mutable because the captured list is reversed in place and then moved out
        // of it.
        performOnMainThread([weak, read, list = std::move(list)]() mutable {
            auto self = std::static_pointer_cast<AllReviewsViewController>(weak.lock());
            // A failed read keeps the rows shown before.
            if (!self || !read)
                return;
            // The rows stand in the opposite order to the answer: reviews 1, 2, 3 are shown as 3,
            // 2, 1. List and table are changed together, so the row count and the cells are taken
            // from the same data.
            std::reverse(list.begin(), list.end());
            self->m_packageReviews = std::move(list);
            self->m_reviewsTableView->reloadData();
        });
    });
}

// Cells are reused, so the texts of the previous row are overwritten here. Only a row with a reply
// goes through HTML, for its italic announcement; other text is set as plain text and needs no
// escaping.
std::shared_ptr<TableViewCell> AllReviewsViewController::cellForRowAtIndexPath(TableView& tableView, IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<AllReviewsCell>(tableView.dequeueReusableCellWithIdentifier("cell"));
    cell->setBackgroundColor(Color::clearColor());
    // A row outside the list still gets a cell, without new content, and not a null pointer or a
    // read past the vector's end.
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= m_packageReviews.size())
        return cell;
    const ZPReviews& review = m_packageReviews[std::size_t(indexPath.row)];
    fill(review, cell->titleLbl, cell->nameLbl, cell->starsLbl, cell->voteLbl);
    if (review.reply)
        cell->commentLbl->setAttributedTextFromHTML(reviews::rowHTML(review, m_maintainer));
    else
        cell->commentLbl->setText(reviews::clipped(review.desc, reviews::kMaximumTextLength));
    // Without a palette the cell keeps the colours it has. The vote label is left out because its
    // two colours are part of its HTML.
    if (auto colours = palette()) {
        cell->view->setBackgroundColor(colours->foregroundColor());
        cell->titleLbl->setTextColor(colours->primaryTextColor());
        cell->nameLbl->setTextColor(colours->primaryTextColor());
        cell->commentLbl->setTextColor(colours->primaryTextColor());
        cell->starsLbl->setTextColor(colours->tintColor());
    }
    return cell;
}

// The full screen gets its own copy of the review, so reloading the list does not alter what is
// open. Review and maintainer are set before the push, because viewWillAppear fills the labels
// from them.
void AllReviewsViewController::didSelectRowAtIndexPath(TableView&, IndexPath indexPath)
{
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= m_packageReviews.size())
        return;
    auto full = std::make_shared<FullReviewViewController>();
    full->setReview(m_packageReviews[std::size_t(indexPath.row)]);
    full->setMaintainer(m_maintainer);
    m_lastPushed = full;
    if (auto navigation = navigationController())
        navigation->pushViewController(full, true);
}

// Cells take their colours when they are filled, so the rows have to be loaded again to show a new
// palette.
void AllReviewsViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    if (!palette)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    if (m_reviewsTableView)
        m_reviewsTableView->reloadData();
}

void FullReviewViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_scrollView = std::make_shared<ScrollView>();
    view()->addSubview(m_scrollView);
    // Zero lines means no limit: title and text may wrap freely, and the layout handler measures
    // the height they need.
    m_titleLbl = label(Font::boldSystemFontOfSize(22), 0);
    m_nameLbl = label(Font::systemFontOfSize(15));
    m_starsLbl = label(Font::systemFontOfSize(20));
    m_voteLbl = label(Font::systemFontOfSize(15));
    m_voteLbl->setTextAlignment(TextAlignment::Right);
    m_commentLbl = label(Font::systemFontOfSize(15), 0);
    for (const auto& part : { m_titleLbl, m_nameLbl, m_starsLbl, m_voteLbl, m_commentLbl })
        m_scrollView->addSubview(part);
    std::weak_ptr<ViewController> weak = weak_from_this();
    view()->layoutHandler = [weak, this] {
        if (!weak.lock())
            return;
        const Rect bounds = view()->bounds();
        m_scrollView->setFrame(bounds);
        const double inner = std::max(0.0, bounds.width - 40);
        // The height offered is so large that only the width limits the text, so the answer is the
        // full wrapped height.
        const double titleHeight = m_titleLbl->sizeThatFits({ inner, 1e6 }).height;
        m_titleLbl->setFrame({ 20, 20, inner, titleHeight });
        // From here y runs down the page. With a width of 360, inner is 320; a title 27 high puts
        // the stars at 20 + 27 + 8 = 55, the name spans 160 to 220, the votes 240 to 340, and the
        // text starts at 95. A text 200 high then gives a content height of 95 + 200 + 20 = 315.
        double y = 20 + titleHeight + 8;
        m_starsLbl->setFrame({ 20, y, 130, 26 });
        m_nameLbl->setFrame({ 160, y + 3, std::max(0.0, inner - 260), 20 });
        m_voteLbl->setFrame({ 20 + std::max(0.0, inner - 100), y + 3, 100, 20 });
        y += 40;
        const double textHeight = m_commentLbl->sizeThatFits({ inner, 1e6 }).height;
        m_commentLbl->setFrame({ 20, y, inner, textHeight });
        m_scrollView->setContentSize({ bounds.width, y + textHeight + 20 });
    };
}

void FullReviewViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Review"));
    std::weak_ptr<ViewController> weak = weak_from_this();
    navigationItem().setRightBarButtonItem(BarButtonItem::withTitle(ZPLocalizedString("Reply"), weakCall(this, &FullReviewViewController::replyToReview)));
}

// Needs the labels from loadView and a review set beforehand. It fills every label from m_review,
// so it also shows changes made to that copy since the last appearance.
void FullReviewViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    fill(m_review, m_titleLbl, m_nameLbl, m_starsLbl, m_voteLbl);
    showText();
}

// Redraws just the counts after a vote; title, name and stars keep their text until the screen
// next appears.
void FullReviewViewController::showVotes()
{
    m_voteLbl->setAttributedTextFromHTML(reviews::voteHTML(m_review));
}

void FullReviewViewController::showText()
{
    if (m_review.reply)
        m_commentLbl->setAttributedTextFromHTML(reviews::fullHTML(m_review, m_maintainer));
    else
        m_commentLbl->setText(reviews::clipped(m_review.desc, reviews::kMaximumTextLength));
    // The text's height and the scrollable area are measured in the layout handler, so a reply
    // that makes the text longer would be cut off without a new layout.
    view()->setNeedsLayout();
}

std::int32_t FullReviewViewController::reviewNumber() const { return reviewNumberOf(m_review); }

void FullReviewViewController::replyToReview()
{
    auto alert = AlertController::make(ZPLocalizedString("Reply to Review"), ZPLocalizedString("How do you want to reply to this review?"));
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Turns three flags into a handler for one menu entry. It holds the screen weakly, so an open
    // menu does not keep the screen alive.
    auto run = [weak](bool up, bool down, bool reply) {
        return [weak, up, down, reply](const AlertAction&) {
            if (auto self = std::static_pointer_cast<FullReviewViewController>(weak.lock()))
                self->apiCallForUpvote(up, down, reply);
        };
    };
    // Only the package's developer answers in words; everyone may vote.
    const auto username = ZPAccount::instance().returnUsername();
    // The empty name is ruled out on purpose: a package without a maintainer would otherwise match
    // an account without a name. The comparison is exact, including upper and lower case.
    if (username && !username->empty() && *username == m_maintainer)
        alert->addAction({ ZPLocalizedString("Reply with text"), AlertActionStyle::Default, run(false, false, true) });
    alert->addAction({ ZPLocalizedString("Upvote"), AlertActionStyle::Default, run(true, false, false) });
    alert->addAction({ ZPLocalizedString("Downvote"), AlertActionStyle::Default, run(false, true, false) });
    alert->addAction({ ZPLocalizedString("Cancel"), AlertActionStyle::Cancel, nullptr });
    m_lastPresented = alert;
    presentViewController(alert, true);
}

// A vote takes precedence: the reply flag counts only when both vote flags are off, and with all
// three off nothing happens. Text is not sent from here but from the form, which gets the review's
// number and a way back to this screen.
void FullReviewViewController::apiCallForUpvote(bool upvote, bool downvote, bool reply)
{
    if (!upvote && !downvote) {
        if (!reply)
            return;
        auto form = std::make_shared<ReplyToReviewViewController>();
        form->setDelegate(std::static_pointer_cast<FullReviewViewController>(shared_from_this()));
        form->setReviewID(reviewNumber());
        m_lastPresented = form;
        presentViewController(form, true);
        return;
    }
    // Fixed once, so the vote and the read that follows it concern the same review, even if
    // m_review changes in between.
    const std::int32_t number = reviewNumber();
    auto client = std::make_shared<ZPPackageRatings>(std::string());
    std::weak_ptr<ViewController> weak = weak_from_this();
    client->replyToReviewWithUserID(ZPAccount::instance().returnUserID(), number, std::nullopt, upvote, downvote,
        [weak, client, number](std::optional<std::string> answer) {
            const std::string result = answer.value_or(ZPLocalizedString("The service could not be reached"));
            // The review is read again whatever the vote's outcome was, and the vote's message is
            // carried along. The card therefore comes last, over counts that are already renewed,
            // and it reports the vote and not the read.
            client->getReviewWithID(number, [weak, client, result](std::optional<std::string> read) {
                auto fetched = read ? client->review() : std::nullopt;
                performOnMainThread([weak, fetched, result] {
                    auto self = std::static_pointer_cast<FullReviewViewController>(weak.lock());
                    if (!self)
                        return;
                    // A failed read keeps the review shown before.
                    if (fetched) {
                        self->m_review = *fetched;
                        self->showVotes();
                    }
                    self->showCard(result);
                });
            });
        });
}

// Unlike the vote path, this redraws the text, where the reply appears, and shows no card of its
// own. A failed read changes nothing on screen.
void FullReviewViewController::updateReview()
{
    const auto username = ZPAccount::instance().returnUsername();
    auto client = std::make_shared<ZPPackageRatings>(username.value_or(""));
    std::weak_ptr<ViewController> weak = weak_from_this();
    client->getReviewWithID(reviewNumber(), [weak, client](std::optional<std::string> read) {
        auto fetched = read ? client->review() : std::nullopt;
        performOnMainThread([weak, fetched] {
            auto self = std::static_pointer_cast<FullReviewViewController>(weak.lock());
            if (!self || !fetched)
                return;
            self->m_review = *fetched;
            self->showText();
        });
    });
}

void FullReviewViewController::showCard(const std::string& message)
{
    auto made = card(ZPLocalizedString("Reply to Review"), reviews::clipped(message, LeaveReviewViewController::kMaximumAnswerLength));
    m_lastPresented = made;
    presentViewController(made, true);
}

void FullReviewViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    // The labels are made together in loadView, so checking one of them is enough to tell whether
    // that has run.
    if (!palette || !m_titleLbl)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    m_titleLbl->setTextColor(palette->primaryTextColor());
    m_commentLbl->setTextColor(palette->primaryTextColor());
    m_nameLbl->setTextColor(palette->secondaryTextColor());
    m_starsLbl->setTextColor(palette->tintColor());
}

ReplyToReviewViewController::ReplyToReviewViewController()
{
    // Leaves the review screen visible behind the form, which the partly transparent background
    // set in paletteDidChange relies on.
    setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
}

void ReplyToReviewViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_containerView = std::make_shared<View>();
    m_containerView->setCornerRadius(15);
    view()->addSubview(m_containerView);
    m_replyTitle = label(Font::boldSystemFontOfSize(20));
    m_replyTitle->setText(ZPLocalizedString("Reply to Review"));
    m_replyTitle->setTextAlignment(TextAlignment::Center);
    m_replyTextView = std::make_shared<TextView>();
    m_replyTextView->setCornerRadius(10);
    // A placeholder of the editor's own: it is never text that could be sent or typed after.
    m_replyTextView->setPlaceholder(ZPLocalizedString(kPlaceholder));
    m_replyTextView->setTextColor(Color::whiteColor());
    // A reply is held to the length of a review as it is typed, pasted or dropped.
    m_replyTextView->shouldChangeText = &LeaveReviewViewController::acceptsEdit;
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Both buttons share one look and differ in title and in the member function called. The press
    // locks the weak pointer first, so the buttons, which the form owns, do not own the form in
    // return.
    auto makeButton = [&](const char* title, void (ReplyToReviewViewController::*operation)()) {
        auto button = std::make_shared<Button>();
        button->setTitle(ZPLocalizedString(title));
        button->setCornerRadius(15);
        button->setBackgroundColor(Color::white(0.24));
        button->setTitleColor(Color::whiteColor());
        button->addTarget(ControlEvent::TouchUpInside, [weak, operation] {
            if (auto self = std::static_pointer_cast<ReplyToReviewViewController>(weak.lock()))
                ((*self).*operation)();
        });
        return button;
    };
    m_cancelBtn = makeButton("Cancel", &ReplyToReviewViewController::cancel);
    m_replyBtn = makeButton("Reply", &ReplyToReviewViewController::reply);
    // The parts have different types; the casts give the list the single element type it needs.
    for (const std::shared_ptr<View>& part : { std::static_pointer_cast<View>(m_replyTitle), std::static_pointer_cast<View>(m_replyTextView),
             std::static_pointer_cast<View>(m_cancelBtn), std::static_pointer_cast<View>(m_replyBtn) })
        m_containerView->addSubview(part);
    view()->layoutHandler = [weak, this] {
        if (weak.lock())
            layout();
    };
}

void ReplyToReviewViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    navigationItem().setLeftBarButtonItem(BarButtonItem::withTitle(ZPLocalizedString("Cancel"), [weak = std::weak_ptr<ViewController>(weak_from_this())] {
        if (auto self = std::static_pointer_cast<ReplyToReviewViewController>(weak.lock()))
            self->cancel();
    }));
    // Relies on the item set by the statement above; front() on an empty list would be undefined.
    navigationItem().leftBarButtonItems.front()->closesScreen = true;
    layout();
}

// Centres a card of fixed height and at most 420 wide. On 390 by 844 it is 358 wide at x 16, y
// 257; inner is 326, each button is (326 - 12) / 2 = 157, and the second starts at 185 and ends at
// 342, in line with the text field. On a screen lower than 330 the card starts at the top, so its
// title stays in view.
void ReplyToReviewViewController::layout()
{
    if (!m_containerView)
        return;
    const Rect bounds = view()->bounds();
    const double width = std::max(0.0, std::min(420.0, bounds.width - 32));
    m_containerView->setFrame({ (bounds.width - width) / 2, std::max(0.0, (bounds.height - 330) / 2), width, 330 });
    const double inner = std::max(0.0, width - 32);
    m_replyTitle->setFrame({ 16, 16, inner, 28 });
    m_replyTextView->setFrame({ 16, 56, inner, 200 });
    const double half = std::max(0.0, (inner - 12) / 2);
    m_cancelBtn->setFrame({ 16, 268, half, 48 });
    m_replyBtn->setFrame({ 16 + half + 12, 268, half, 48 });
}

void ReplyToReviewViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    if (!palette || !m_containerView)
        return;
    view()->setBackgroundColor(palette->backgroundColor().withAlpha(0.85));
    m_containerView->setBackgroundColor(palette->foregroundColor());
    m_replyTitle->setTextColor(palette->primaryTextColor());
    // Replaces the white set in loadView, which holds only until a palette arrives.
    m_replyTextView->setTextColor(palette->primaryTextColor());
    // The field stands out from the card as the review form's do, so a person sees where to write.
    m_replyTextView->setBackgroundColor(palette->barStyle() == 1 ? palette->highlightColor() : palette->backgroundColor());
}

std::string ReplyToReviewViewController::replyText() const
{
    return m_replyTextView->text();
}

// Asks the same check that guards typing, with the present length counted in UTF-16 units. An
// accepted text replaces the whole content; a refused one leaves it as it was.
bool ReplyToReviewViewController::pasteReplyText(const std::string& text)
{
    if (!LeaveReviewViewController::acceptsEdit(replyText(), StringEncoding::utf16CodeUnits(replyText()).size(), text))
        return false;
    m_replyTextView->setText(text);
    return true;
}

void ReplyToReviewViewController::cancel()
{
    dismissViewControllerAnimated(true);
}

void ReplyToReviewViewController::reply()
{
    const std::string text = replyText();
    // A second tap while the first request runs is dropped, as is an empty text. The length counts
    // UTF-16 units and not bytes: a thumbs-up emoji is 2 units but 4 bytes of UTF-8.
    if (m_sending || text.empty() || StringEncoding::utf16CodeUnits(text).size() > LeaveReviewViewController::kMaximumTextLength)
        return;
    // Not set back anywhere, because a form sends once: an answer and a failure both end in
    // closing it.
    m_sending = true;
    m_replyBtn->setEnabled(false);
    const auto username = ZPAccount::instance().returnUsername();
    auto client = std::make_shared<ZPPackageRatings>(username.value_or(""));
    std::weak_ptr<ViewController> weak = weak_from_this();
    client->replyToReviewWithUserID(ZPAccount::instance().returnUserID(), m_reviewID, text, false, false, [weak, client](std::optional<std::string> answer) {
        const std::string result = answer.value_or(ZPLocalizedString("The service could not be reached"));
        performOnMainThread([weak, result] {
            auto self = std::static_pointer_cast<ReplyToReviewViewController>(weak.lock());
            if (!self)
                return;
            // Copied out of the form, so the steps after closing do not depend on the form still
            // existing.
            auto delegate = self->m_delegate;
            // The review screen is what presents the card, so it waits until the form is off it.
            // If that screen has gone too, the result is dropped.
            self->dismissViewControllerAnimated(true, [delegate, result] {
                auto target = delegate.lock();
                if (!target)
                    return;
                target->updateReview();
                target->showCard(result);
            });
        });
    });
}

} // namespace tessaline
