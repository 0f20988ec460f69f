#pragma once
// The reviews of one package on the maker's service: the list (newest first), one review in
// full with its votes, and the form in which the package's developer replies to a review.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/Strings.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPPackageRatings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ErrorViewController;

namespace reviews {
// Longest texts of a review shown; the service's answer can hold anything.
constexpr std::size_t kMaximumTitleLength = 200;
constexpr std::size_t kMaximumNameLength = 100;
constexpr std::size_t kMaximumTextLength = 4000;
constexpr std::size_t kMaximumCountLength = 12;
// Plain text cut to a length at a character boundary.
std::string clipped(const std::string& text, std::size_t maximumBytes);
// Every word with a capital first letter and the rest in lower case.
std::string capitalizedTitle(const std::string& title);
std::string stars(std::int64_t rating);
// "+up " in red, "-down" in light blue.
std::string voteHTML(const ZPReviews& review);
// The list row's text: the reply is only announced.
std::string rowHTML(const ZPReviews& review, const std::string& maintainer);
// The full review's text, with the reply.
std::string fullHTML(const ZPReviews& review, const std::string& maintainer);
} // namespace reviews

class AllReviewsCell : public ui::TableViewCell {
public:
    AllReviewsCell();
    std::shared_ptr<ui::View> view;
    std::shared_ptr<ui::Label> titleLbl, nameLbl, starsLbl, voteLbl, commentLbl;
    void layoutSubviews() override;
};

class AllReviewsViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    static constexpr double kRowHeight = 175;

    void setPackageIdentifier(const std::string& identifier) { m_packageIdentifier = identifier; }
    // Kept without a blank at either end, as names are stored.
    void setMaintainer(const std::string& maintainer) { m_maintainer = trimmedText(maintainer); }
    const std::vector<ZPReviews>& packageReviews() const { return m_packageReviews; }
    std::shared_ptr<ui::TableView> reviewsTableView() const { return m_reviewsTableView; }
    std::shared_ptr<ui::ViewController> lastPushed() const { return m_lastPushed; }
    void reloadReviews();

    long numberOfRowsInSection(ui::TableView&, long) override { return long(m_packageReviews.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    std::string m_packageIdentifier;
    std::string m_maintainer;
    std::vector<ZPReviews> m_packageReviews;
    std::shared_ptr<ui::TableView> m_reviewsTableView;
    std::shared_ptr<ui::ViewController> m_lastPushed;
};

class FullReviewViewController : public ZPPalettedViewController {
public:
    void setReview(const ZPReviews& review) { m_review = review; }
    const ZPReviews& review() const { return m_review; }
    // Kept without a blank at either end: the account's user name is compared with the name
    // alone, never with the blank a "Name <mail>" field leaves before its address.
    void setMaintainer(const std::string& maintainer) { m_maintainer = trimmedText(maintainer); }

    // The "Reply" item: votes for everyone, a written reply for the package's developer only.
    void replyToReview();
    void apiCallForUpvote(bool upvote, bool downvote, bool reply);
    // After a reply was sent: the review read again.
    void updateReview();

    std::shared_ptr<ui::Label> titleLbl() const { return m_titleLbl; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> starsLbl() const { return m_starsLbl; }
    std::shared_ptr<ui::Label> voteLbl() const { return m_voteLbl; }
    std::shared_ptr<ui::Label> commentLbl() const { return m_commentLbl; }
    std::shared_ptr<ui::ViewController> lastPresented() const { return m_lastPresented; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    // A result of the service on the card.
    void showCard(const std::string& message);

private:
    void showVotes();
    void showText();
    std::int32_t reviewNumber() const;

    ZPReviews m_review;
    std::string m_maintainer;
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::Label> m_titleLbl, m_nameLbl, m_starsLbl, m_voteLbl, m_commentLbl;
    std::shared_ptr<ui::ViewController> m_lastPresented;
};

class ReplyToReviewViewController : public ZPPalettedViewController {
public:
    static constexpr const char* kPlaceholder = "Write your reply here...";

    ReplyToReviewViewController();
    void setReviewID(std::int32_t reviewID) { m_reviewID = reviewID; }
    void setDelegate(const std::shared_ptr<FullReviewViewController>& delegate) { m_delegate = delegate; }
    void reply();
    void cancel();
    // The reply as written (the placeholder is the editor's own, never part of it); a paste over
    // the limit is refused.
    std::string replyText() const;
    bool pasteReplyText(const std::string& text);
    std::shared_ptr<ui::TextView> replyTextView() const { return m_replyTextView; }
    std::shared_ptr<ui::Button> replyBtn() const { return m_replyBtn; }

    void loadView() override;
    void viewDidLoad() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void layout();
    std::int32_t m_reviewID = 0;
    std::weak_ptr<FullReviewViewController> m_delegate;
    bool m_sending = false;
    std::shared_ptr<ui::View> m_containerView;
    std::shared_ptr<ui::Label> m_replyTitle;
    std::shared_ptr<ui::TextView> m_replyTextView;
    std::shared_ptr<ui::Button> m_cancelBtn;
    std::shared_ptr<ui::Button> m_replyBtn;
};

} // namespace tessaline
