/*
 * Sends ratings, replies and votes to the maker's service and reads back averages and reviews.
 * Each method starts one request and reports through its completion. The two review readers also
 * store what they parsed in a shared State before completing with "Success", so callers fetch the
 * data with packageReviews or review afterwards. Callbacks hold that State or only the completion,
 * never the client, so the client may be destroyed while a request is under way.
 */
#include "webservices/maker/ZPPackageRatings.h"

#include "platform/Log.h"
#include "webservices/maker/ZPMakerService.h"

#include <mutex>

namespace tessaline {

// Holds what the callbacks write and the getters read, with the mutex guarding both members. The
// client and each pending review read share ownership, so it lives until the last of them lets go.
struct ZPPackageRatings::State {
    mutable std::mutex mutex;
    std::vector<ZPReviews> reviews;
    std::optional<ZPReviews> review;
};

// Only the outer kind decides failure: a missing text member becomes an empty string and the
// review is kept.
std::optional<ZPReviews> ZPReviews::fromJSON(const Value& object)
{
    if (!object.isDictionary())
        return std::nullopt;
    ZPReviews review;
    review.reviewID = maker::text(object, "id").value_or("");
    review.rating = object["rate"].integerValue();
    review.title = maker::text(object, "title").value_or("");
    review.desc = maker::text(object, "review").value_or("");
    review.name = maker::text(object, "username").value_or("");
    review.date = maker::text(object, "date").value_or("");
    // Stays optional, unlike its neighbours, so that a review without a reply can be told from one
    // whose reply is empty.
    review.reply = maker::text(object, "reply");
    review.upvotes = maker::text(object, "upvotes").value_or("");
    review.downvotes = maker::text(object, "downvotes").value_or("");
    return review;
}

// The State is created here once and the methods use the pointer unchecked. Copying a client
// copies the pointer, so both copies then show the same reviews.
ZPPackageRatings::ZPPackageRatings(std::string name)
    : username(std::move(name))
    , m_state(std::make_shared<State>())
{
}

// Returns a copy made under the lock, since a callback may replace the list at any moment. It is
// empty until a first getReviews succeeds.
std::vector<ZPReviews> ZPPackageRatings::packageReviews() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->reviews;
}

std::optional<ZPReviews> ZPPackageRatings::review() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->review;
}

// The completion always receives text, even on failure, so a caller cannot tell success from
// failure by testing for nothing as with the other methods here.
void ZPPackageRatings::postRatingReview(const std::string& package, const std::string& text, const std::string& title, std::int64_t stars,
    MakerTextCompletion completion, double timeoutSeconds)
{
    maker::Fields fields { { "packageID", package }, { "username", username }, { "rate", std::to_string(stars) } };
    // A rating without words sends only the package, user and stars. As soon as either text is
    // present both fields go out, so an empty title with "Nice" gives "title=&description=Nice".
    if (!title.empty() || !text.empty()) {
        fields.emplace_back("title", title);
        fields.emplace_back("description", text);
    }
    maker::get("ratings/rate.php", maker::joinedFields(fields),
        [completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            if (error) {
                ZPLog("Error : %s", error->localizedDescription.c_str());
                completion(error->localizedDescription);
                return;
            }
            // An error page in the service's place is no answer to show: the post failed.
            completion(maker::serviceWords(body, response).value_or("Failed"));
        },
        { kMaximumAnswerBytes, timeoutSeconds });
}

void ZPPackageRatings::getAverageRate(const std::string& package, MakerTextCompletion completion)
{
    maker::get("ratings/rating.php", maker::joinedFields({ { "packageID", package } }),
        [completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            auto answer = maker::json(body, response, error);
            // The tests run left to right, so the answer is dereferenced only once it is known to
            // exist. The rating must be a JSON number: 4.5 is accepted, but the string "4.5" is
            // refused.
            if (!answer || !answer->isDictionary() || !((*answer)["rating"].isInteger() || (*answer)["rating"].isReal())) {
                // maker::json has already logged why it returned nothing, so this line is only for
                // an answer that parsed but has the wrong shape. The review readers follow the
                // same pattern.
                if (answer)
                    ZPLog("Error : %s", "the answer has no rating");
                completion(std::nullopt);
                return;
            }
            completion((*answer)["rating"].stringValue());
        },
        { kMaximumAnswerBytes, kTimeoutSeconds });
}

void ZPPackageRatings::getReviews(const std::string& package, MakerTextCompletion completion)
{
    maker::get("ratings/reviews.php", maker::joinedFields({ { "packageID", package } }),
        [state = m_state, completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            auto answer = maker::json(body, response, error);
            // A failure returns before the State is touched, so the last good list stays readable.
            // An empty array is a valid answer: it clears the list and completes with "Success".
            if (!answer || !answer->isArray()) {
                if (answer)
                    ZPLog("Error : %s", "the reviews answer is not a list");
                completion(std::nullopt);
                return;
            }
            std::vector<ZPReviews> reviews;
            // Elements that are not objects are dropped one by one instead of failing the whole
            // list.
            for (const Value& item : *answer->array())
                if (auto review = ZPReviews::fromJSON(item))
                    reviews.push_back(std::move(*review));
            {
                // The list is built before locking, so the getters wait only for the move. When
                // two reads overlap, the answer that arrives last wins, whichever was asked first.
                std::lock_guard lock(state->mutex);
                state->reviews = std::move(reviews);
            }
            completion(std::string("Success"));
        },
        { kMaximumAnswerBytes, kTimeoutSeconds });
}

// Uses the same path as getReviews, but with "review_id" in place of "packageID", and expects a
// single object; an array here counts as a failure. The result goes to its own slot and leaves the
// list as it was.
void ZPPackageRatings::getReviewWithID(std::int32_t reviewID, MakerTextCompletion completion)
{
    maker::get("ratings/reviews.php", maker::joinedFields({ { "review_id", std::to_string(reviewID) } }),
        [state = m_state, completion = std::move(completion)](std::string body, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            auto answer = maker::json(body, response, error);
            auto review = answer ? ZPReviews::fromJSON(*answer) : std::nullopt;
            if (!review) {
                if (answer)
                    ZPLog("Error : %s", "the review answer is not an object");
                completion(std::nullopt);
                return;
            }
            {
                std::lock_guard lock(state->mutex);
                state->review = std::move(review);
            }
            completion(std::string("Success"));
        },
        { kMaximumAnswerBytes, kTimeoutSeconds });
}

// Sends one action per call, chosen in the order reply, upvote, downvote: a call with a reply and
// upvote set sends only the reply.
void ZPPackageRatings::replyToReviewWithUserID(std::int32_t userID, std::int32_t reviewID, const std::optional<std::string>& reply, bool upvote,
    bool downvote, MakerTextCompletion completion)
{
    std::string body;
    const std::string user = std::to_string(userID), number = std::to_string(reviewID);
    // Tests whether a reply is present, not whether it has text, so an empty string is still sent
    // as a reply and hides both votes.
    if (reply)
        body = maker::joinedFields({ { "id", user }, { "reply", *reply }, { "review_id", number } });
    else if (upvote)
        body = maker::joinedFields({ { "id", user }, { "upvote", "1" }, { "review_id", number } });
    else if (downvote)
        body = maker::joinedFields({ { "id", user }, { "downvote", "1" }, { "review_id", number } });
    maker::post("ratings/reply.php", body,
        [completion = std::move(completion)](std::string text, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            // serviceWords cannot see the transport error, so it is handled here. It completes
            // with nothing, where postRatingReview would pass on the description.
            if (error) {
                ZPLog("Error : %s", error->localizedDescription.c_str());
                completion(std::nullopt);
                return;
            }
            // An error page in the service's place is no more an answer than no answer at all.
            completion(maker::serviceWords(text, response));
        },
        { kMaximumAnswerBytes, kTimeoutSeconds });
}

} // namespace tessaline
