#pragma once
// Ratings and reviews of packages on the maker's web service. One client per screen.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class Value;

struct ZPReviews {
    std::string reviewID;
    std::int64_t rating = 0;
    std::string title;
    std::string desc;
    std::string name;
    std::string date;
    std::optional<std::string> reply;
    std::string upvotes;
    std::string downvotes;

    // Nothing when the value is not an object.
    static std::optional<ZPReviews> fromJSON(const Value& object);
};

using MakerTextCompletion = std::function<void(std::optional<std::string>)>;

class ZPPackageRatings {
public:
    // Every answer of the ratings service is short and comes at once: one that does not end
    // within this time (a server that trickles it, or holds it back) or grows past this size
    // ends as a failure, so no screen waits on it for good.
    static constexpr double kTimeoutSeconds = 30;
    static constexpr std::int64_t kMaximumAnswerBytes = 4 << 20;

    explicit ZPPackageRatings(std::string username);

    std::optional<std::string> packageID;
    std::int32_t packageRating = 0;
    std::string username;
    // The reviews of the last list read and the review of the last single read; kept apart
    // from the client so that an answer arriving after the screen dropped it is harmless.
    std::vector<ZPReviews> packageReviews() const;
    std::optional<ZPReviews> review() const;

    // Completes with the service's words, the transport failure's description, or "Failed" when
    // an error page came back instead of the service's answer.
    void postRatingReview(const std::string& packageID, const std::string& text, const std::string& title, std::int64_t stars,
        MakerTextCompletion completion, double timeoutSeconds = kTimeoutSeconds);
    void getAverageRate(const std::string& packageID, MakerTextCompletion completion);
    void getReviews(const std::string& packageID, MakerTextCompletion completion);
    void getReviewWithID(std::int32_t reviewID, MakerTextCompletion completion);
    // Completes with the service's words; nothing without an answer or with an error page.
    void replyToReviewWithUserID(std::int32_t userID, std::int32_t reviewID, const std::optional<std::string>& reply, bool upvote,
        bool downvote, MakerTextCompletion completion);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace tessaline
