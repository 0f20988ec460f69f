#pragma once
// The form in which the user rates an installed package with one to five stars and writes a
// review of it for the maker's service. A review that reads as a support request is not posted:
// the form closes and hands it back to its delegate, which offers to write to the developer.

#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "webservices/maker/ZPPackageRatings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ErrorViewController;

class LeaveReviewViewController : public ZPPalettedViewController {
public:
    // UTF-16 units, as the text is counted where it is typed.
    static constexpr std::size_t kMaximumTextLength = 1000;
    static constexpr const char* kPlaceholder = "Write your review here...";
    // Longest answer of the service shown on the result card.
    static constexpr std::size_t kMaximumAnswerLength = kMaximumReviewAnswerLength;

    LeaveReviewViewController();

    void setPackageIdentifier(const std::string& identifier) { m_packageIdentifier = identifier; }
    // How long a post may take before the form gives up on it and says so.
    void setRequestTimeout(double seconds) { m_requestTimeout = seconds; }
    const std::string& packageIdentifier() const { return m_packageIdentifier; }
    void setDelegate(const std::shared_ptr<LeaveReviewDelegate>& delegate) { m_delegate = delegate; }
    std::optional<std::int64_t> rate() const { return m_rate; }

    // Stars 1..n lit, the others dark.
    void setRating(std::int64_t n);
    // An edit of the review text: accepted whole when the result stays within the limit.
    static bool acceptsEdit(const std::string& current, std::size_t replacedUnits, const std::string& inserted);
    // Replaces the text as a paste would; answers whether it was accepted.
    bool pasteReviewText(const std::string& text);
    // The text as written (the placeholder is the editor's own, never part of it).
    std::string reviewText() const;
    // Whether the title or the text reads as a support request.
    static bool mentionsProblem(const std::string& title, const std::string& text);
    // The card's message for the service's answer.
    static std::string messageForAnswer(const std::string& answer);

    void review();
    void cancel();

    std::shared_ptr<ui::Label> reviewTitle() const { return m_reviewTitle; }
    const std::vector<std::shared_ptr<ui::Button>>& ratingButtons() const { return m_ratingButtons; }
    bool isStarLit(std::size_t index) const;
    std::shared_ptr<ui::TextField> reviewTitleTextField() const { return m_reviewTitleTextField; }
    std::shared_ptr<ui::TextView> reviewTextView() const { return m_reviewTextView; }
    std::shared_ptr<ui::Button> cancelBtn() const { return m_cancelBtn; }
    std::shared_ptr<ui::Button> reviewBtn() const { return m_reviewBtn; }
    // Why the form refused to post (no stars, not signed in), empty otherwise.
    std::shared_ptr<ui::Label> noticeLbl() const { return m_noticeLbl; }
    std::shared_ptr<ErrorViewController> lastCard() const { return m_lastCard; }

    void loadView() override;
    void viewDidLoad() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void layout();
    // A problem reads in red; word of a post under way in the secondary text colour.
    void showNotice(const std::string& text, bool problem = true);
    void colourNotice();
    ui::Color writtenTextColor() const;
    void showAnswer(const std::string& answer, const std::string& packageName);

    std::string m_packageIdentifier;
    std::weak_ptr<LeaveReviewDelegate> m_delegate;
    std::optional<std::int64_t> m_rate;
    bool m_posting = false;
    bool m_noticeIsProblem = true;
    double m_requestTimeout = ZPPackageRatings::kTimeoutSeconds;
    std::shared_ptr<ErrorViewController> m_lastCard;

    std::shared_ptr<ui::View> m_containerView;
    std::shared_ptr<ui::Label> m_reviewTitle;
    std::vector<std::shared_ptr<ui::Button>> m_ratingButtons;
    std::shared_ptr<ui::TextField> m_reviewTitleTextField;
    std::shared_ptr<ui::TextView> m_reviewTextView;
    std::shared_ptr<ui::Button> m_cancelBtn;
    std::shared_ptr<ui::Button> m_reviewBtn;
    std::shared_ptr<ui::Label> m_noticeLbl;
};

} // namespace tessaline
