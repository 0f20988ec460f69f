// Ratings and reviews on the package details screen: the average, the user's own stars, the first
// review, the review form and the list of all reviews.

#include "details/package/PackageDetailsViewController.h"
#include "details/package/PackageDetailsSupport.h"

#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"
#include "kit/extensions/RichText.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPRPackages.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "webservices/maker/ZPAccount.h"

#include <algorithm>

namespace tessaline {

using namespace package_details;

namespace {

// Vote counts are numbers; a longer answer is cut rather than pushed out of the card.
constexpr std::size_t kVoteCountLength = 12;

} // namespace

// The average rating, the user's own stars, the first review's card and the review buttons.
void PackageDetailsViewController::makeReviewsSection()
{
    m_reviewsTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_reviewsTitle->setText(ZPLocalizedString("Ratings & Reviews"));
    m_packageRatingLbl = makeLabel(ui::Font::boldSystemFontOfSize(34));
    m_reviewsLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    // Set once here; the layout gives this label the place of the review card while the card is
    // hidden.
    m_reviewsLbl->setText(ZPLocalizedString("This package has no reviews yet"));
    m_reviewCard = std::make_shared<ui::View>();
    m_reviewTitleLbl = makeLabel(ui::Font::boldSystemFontOfSize(16));
    m_reviewNameLbl = makeLabel(ui::Font::systemFontOfSize(13));
    m_reviewStarsLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_reviewVoteLbl = makeLabel(ui::Font::systemFontOfSize(13));
    m_reviewVoteLbl->setTextAlignment(ui::TextAlignment::Right);
    m_reviewCommentLbl = makeLabel(ui::Font::systemFontOfSize(15), 4);
    // The labels are children of the card, so the layout gives their frames in the card's
    // coordinates and they disappear with it.
    for (const auto& part : { m_reviewTitleLbl, m_reviewNameLbl, m_reviewStarsLbl, m_reviewVoteLbl, m_reviewCommentLbl })
        m_reviewCard->addSubview(part);
    // The index in m_ratingButtons is the star's position from zero; lightStars and ratingPressed
    // both count on that order. The stars start unlit.
    for (int star = 0; star < 5; ++star) {
        auto button = std::make_shared<ui::Button>();
        button->setTitle(starGlyph(false));
        button->titleLabel()->setFont(ui::Font::systemFontOfSize(24));
        m_ratingButtons.push_back(button);
    }
    m_ratingLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_leaveReviewBtn = makeButton(ZPLocalizedString("Write a Review"));
    m_seeAllReviewsBtn = makeButton(ZPLocalizedString("See All"));
}

void PackageDetailsViewController::layoutReviews(PackageDetailsPage& page)
{
    page.place(m_reviewsTitle, page.margin, page.inner - 100, 28);
    // The average takes the 100 points that the title's width leaves free on the right.
    m_packageRatingLbl->setFrame({ page.width - page.margin - 100, page.y - 4, 100, 40 });
    m_packageRatingLbl->setTextAlignment(ui::TextAlignment::Right);
    page.y += 40;
    for (std::size_t star = 0; star < m_ratingButtons.size(); ++star)
        m_ratingButtons[star]->setFrame({ page.margin + 34 * double(star), page.y, 34, 34 });
    // The stars, the rating's words and the two buttons share a line where it is wide enough for
    // all of them; on a narrow page the buttons go on a line of their own below, so the words are
    // never cut.
    constexpr double kStars = 180, kButtons = 250, kWords = 150;
    // The inner width has to reach 180 + 250 + 150 = 580 for one line. At 600 the words get 170
    // points; at 400 the buttons move down and the words get 220.
    const bool oneLine = page.inner - kStars - kButtons >= kWords;
    m_ratingLbl->setFrame({ page.margin + kStars, page.y + 7, std::max(0.0, page.inner - kStars - (oneLine ? kButtons : 0)), 20 });
    if (!oneLine)
        page.y += 40;
    // The two buttons are placed from the right edge: 150 wide, a gap of 10, then 80 wide. That
    // makes 240, and with 10 more to the left it is the 250 of kButtons, which must follow any
    // change here.
    m_leaveReviewBtn->setFrame({ page.width - page.margin - 240, page.y + 2, 150, 30 });
    m_seeAllReviewsBtn->setFrame({ page.width - page.margin - 80, page.y + 2, 80, 30 });
    // Decided on every layout, so the button follows the list that loadRatingsAndReviews last
    // stored.
    m_seeAllReviewsBtn->setHidden(m_packageReviews.empty());
    page.y += 44;
    if (!m_reviewCard->isHidden()) {
        page.place(m_reviewCard, page.margin, page.inner, 155);
        m_reviewCard->setCornerRadius(13);
        // Leaves 16 points of padding on both sides of the card.
        const double cardInner = std::max(0.0, page.inner - 32);
        m_reviewTitleLbl->setFrame({ 16, 14, cardInner - 90, 22 });
        m_reviewVoteLbl->setFrame({ 16 + cardInner - 90, 14, 90, 20 });
        m_reviewStarsLbl->setFrame({ 16, 38, 100, 20 });
        // The name begins 4 points after the stars, which end at 116, and 104 less than the inner
        // width brings it to the card's right padding.
        m_reviewNameLbl->setFrame({ 120, 40, std::max(0.0, cardInner - 104), 18 });
        m_reviewCommentLbl->setFrame({ 16, 64, cardInner, 80 });
        page.y += 155 + 30;
    } else {
        page.place(m_reviewsLbl, page.margin, page.inner, page.fitted(m_reviewsLbl, page.inner));
        page.y += m_reviewsLbl->frame().height + 30;
    }
}

// Shows the stored stars at once, then sends two independent requests whose answers may arrive in
// either order. It may run again on the same screen, as updateRatingInfo does after a review.
void PackageDetailsViewController::loadRatingsAndReviews()
{
    auto weak = weakSelf();
    const auto stored = m_packageDictionary.find("myRating");
    // A missing rating and one that is not an integer are both passed on as none, which leaves all
    // stars unlit.
    lightStars(stored == m_packageDictionary.end() || !stored->second.isInteger() ? std::nullopt : std::optional<std::int64_t>(stored->second.integerValue()));
    // One client a request: its results are its own, whatever other screens ask meanwhile.
    auto average = std::make_shared<ZPPackageRatings>(std::string());
    // The callback holds the client, which would otherwise be gone when this method returns. The
    // screen is held weakly, so a slow answer neither keeps a closed screen alive nor touches it.
    average->getAverageRate(m_packageIdentifier, [weak, average](std::optional<std::string> rate) {
        performOnMainThread([weak, rate] {
            if (auto screen = weak.lock())
                screen->m_packageRatingLbl->setText(rate.value_or(""));
        });
    });
    auto reviews = std::make_shared<ZPPackageRatings>(std::string());
    // The answer's own argument is unused: the parsed reviews are read from the client, another
    // reason for the callback to hold it.
    reviews->getReviews(m_packageIdentifier, [weak, reviews](std::optional<std::string>) {
        auto list = reviews->packageReviews();
        performOnMainThread([weak, list = std::move(list)] {
            auto screen = weak.lock();
            if (!screen)
                return;
            // The first review and the list change together, before showReview reads them. An
            // empty list clears the first review, so no old one lingers.
            screen->m_firstReview = list.empty() ? std::nullopt : std::optional<ZPReviews>(list.front());
            screen->m_packageReviews = list;
            screen->showReview();
        });
    });
}

void PackageDetailsViewController::openFirstReview()
{
    auto navigation = navigationController();
    if (!m_firstReview || !navigation)
        return;
    // A second click while the review slides in opens it once.
    if (auto shown = m_firstReviewScreen.lock(); shown && navigation->topViewController() == shown)
        return;
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    // The review is passed on together with the maintainer, the name showReview also uses when it
    // announces a reply.
    auto full = navigator->reviewScreen(*m_firstReview, stringFor("maintainer"));
    // Compared with the top screen on the next click. The reference is weak, so once the review is
    // closed and released it can be opened again.
    m_firstReviewScreen = full;
    navigation->pushViewController(full, true);
}

// Fills the card from the first review, if there is one. The call to setContent at the end is made
// in both cases, so the page also takes up a list that came back empty.
void PackageDetailsViewController::showReview()
{
    if (m_firstReview) {
        const ZPReviews& review = *m_firstReview;
        m_reviewTitleLbl->setText(capitalized(review.title));
        m_reviewNameLbl->setText(review.name);
        std::string stars;
        // A rating of 3 gives three filled and two hollow stars. The row is five long whatever the
        // number: 7 fills all of them, and 0 or less none.
        for (int i = 0; i < 5; ++i)
            stars += i < review.rating ? "\u2605" : "\u2606";
        m_reviewStarsLbl->setText(stars);
        // Up-votes in red, down-votes in blue, as the list of all reviews shows them.
        m_reviewVoteLbl->setAttributedTextFromHTML("<span style=\"color:#ff0000\">+" + escapedHTML(clippedText(review.upvotes, kVoteCountLength))
            + " </span><span style=\"color:#7587ff\">-" + escapedHTML(clippedText(review.downvotes, kVoteCountLength)) + "</span>");
        // A reply is announced in italics above the review's own text.
        if (review.reply && !review.reply->empty())
            m_reviewCommentLbl->setAttributedTextFromHTML("<i>"
                + escapedHTML(stringWithFormatArguments(ZPLocalizedString("Developer \"%@\" replied\n\n"), { stringFor("maintainer") })) + "</i>"
                + escapedHTML(review.desc));
        else
            m_reviewCommentLbl->setText(review.desc);
    }
    setContent();
}

// Only redraws the stars and the words beside them; storing is up to the caller. Positions count
// from zero, so a rating of 3 lights 0, 1 and 2.
void PackageDetailsViewController::lightStars(std::optional<std::int64_t> rating)
{
    for (std::size_t star = 0; star < m_ratingButtons.size(); ++star)
        m_ratingButtons[star]->setTitle(starGlyph(rating && std::int64_t(star) < *rating));
    m_ratingLbl->setText(rating ? stringWithFormatArguments(ZPLocalizedString("%@ out of 5 rating"), { std::to_string(*rating) })
                                : ZPLocalizedString("0 out of 5 rating"));
}

bool PackageDetailsViewController::isInstalledNow()
{
    // The page may have been open while the package was installed or removed: the record says
    // what is true now, not the snapshot taken when the page loaded.
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(m_packageIdentifier);
    // A package without a record, or a record without the flag, counts as not installed.
    const bool installed = package && package->isInstalled.value_or(false);
    // The answer is written back to the snapshot, so the next showInformationRows decides on the
    // installed files button with the same state.
    m_packageDictionary["isInstalled"] = installed;
    return installed;
}

void PackageDetailsViewController::ratingPressed(std::size_t position)
{
    if (!isInstalledNow()) {
        showLeaveReviewWarning();
        return;
    }
    // Positions count from zero and ratings from one: the third star, position 2, gives 3. A
    // position outside the row gives 1.
    setRating(position < 5 ? std::int64_t(position) + 1 : 1);
}

void PackageDetailsViewController::showLeaveReviewWarning()
{
    showCard(ZPLocalizedString("Leave a Review"),
        stringWithFormatArguments(ZPLocalizedString("You need to install %@ before being able to leave a review"), { stringFor("name") }));
}

// Lights the stars first, then stores the rating, then sends it. A failed store is logged but does
// not stop the sending.
void PackageDetailsViewController::setRating(std::int64_t rating)
{
    rating = std::clamp<std::int64_t>(rating, 1, 5);
    lightStars(rating);
    // The snapshot takes the new rating only when the store accepted it. After a failure it keeps
    // the old value, which the next loadRatingsAndReviews lights again.
    if (auto store = ObjectStore::defaultStore()) {
        if (auto error = ZPRPackages::sharedPackages().setRating(m_packageIdentifier, rating))
            ZPLog("Rating of %s not stored: %s", m_packageIdentifier.c_str(), error->localizedDescription.c_str());
        else
            m_packageDictionary["myRating"] = rating;
    }
    // A rating sent without an account would be nobody's: it stays on this machine until then.
    const auto username = ZPAccount::instance().returnUsername();
    if (!username || username->empty())
        return;
    auto client = std::make_shared<ZPPackageRatings>(*username);
    // Text and title are empty because only stars are sent. The callback ignores the answer but
    // has to hold the client until it comes.
    client->postRatingReview(stringFor("identifier"), "", "", rating, [client](std::optional<std::string>) {});
}

// Applies the same condition as a press on a star: the package must be installed at this moment,
// or the warning card appears in place of the form.
void PackageDetailsViewController::leaveReview()
{
    if (!isInstalledNow()) {
        showLeaveReviewWarning();
        return;
    }
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    auto form = navigator->reviewFormScreen(m_packageIdentifier, std::static_pointer_cast<PackageDetailsViewController>(shared_from_this()));
    m_lastOpened = form;
    presentViewController(form, true);
}

void PackageDetailsViewController::seeAllReviews()
{
    if (auto navigator = ZPNavigator::shared())
        push(navigator->reviewsScreen(m_packageIdentifier, stringFor("maintainer")));
}

// The snapshot has to be updated before the reload, because loadRatingsAndReviews lights the stars
// from it. postReview stores a rating without touching the snapshot, so this is where the new
// value reaches it. With no stored rating the old entry stays.
void PackageDetailsViewController::updateRatingInfo()
{
    // The form stored the rating; the dictionary is read again so the row shows it.
    if (auto store = ObjectStore::defaultStore())
        if (auto package = store->objectForPrimaryKey<ZPRPackage>(Value(m_packageIdentifier)); package && package->myRating)
            m_packageDictionary["myRating"] = *package->myRating;
    loadRatingsAndReviews();
}

// Puts a choice before the review is sent: write to the developer, or post it anyway. Title, text
// and rating are copied into the second action, since it runs after this method has returned.
void PackageDetailsViewController::showReviewWarningWithTitle(const std::string& title, const std::string& text, std::optional<std::int64_t> rate)
{
    auto alert = ui::AlertController::make(ZPLocalizedString("Package Support"),
        ZPLocalizedString("It seems you are having an issue with this package. Would you like to send an email to the developer asking for support first ? Reviews should not be used to report issues."));
    auto weak = weakSelf();
    alert->addAction({ ZPLocalizedString("Send email"), ui::AlertActionStyle::Default, weakCall(weak, &PackageDetailsViewController::contactDeveloper) });
    alert->addAction({ ZPLocalizedString("Leave review"), ui::AlertActionStyle::Default, [weak, title, text, rate](const ui::AlertAction&) {
                          // A missing rating becomes 0, which postReview turns down with its
                          // request to choose one to five stars.
                          if (auto screen = weak.lock())
                              screen->postReview(title, text, rate.value_or(0));
                      } });
    m_lastOpened = alert;
    presentViewController(alert, true);
}

// Checks the stars first, then the account, and ends with a card at the first that fails, before
// anything is stored or sent. Unlike setRating, it refuses a rating outside one to five and does
// not clamp it.
void PackageDetailsViewController::postReview(const std::string& title, const std::string& text, std::int64_t rate)
{
    const std::string cardTitle = stringWithFormatArguments(ZPLocalizedString("%@ Review"), { stringFor("name") });
    // Without stars the post would wipe the stored rating; without an account it is nobody's.
    if (rate < 1 || rate > 5) {
        showCard(cardTitle, ZPLocalizedString("Choose one to five stars"));
        return;
    }
    const auto username = ZPAccount::instance().returnUsername();
    if (!username || username->empty()) {
        showCard(cardTitle, ZPLocalizedString("Sign in to your account to leave a review"));
        return;
    }
    // Stored before the request goes out, so the rating is kept on this machine even if no answer
    // comes. A failed store is only logged, and the review is still sent.
    if (auto store = ObjectStore::defaultStore())
        if (auto error = ZPRPackages::sharedPackages().setRating(m_packageIdentifier, rate))
            ZPLog("Rating of %s not stored: %s", m_packageIdentifier.c_str(), error->localizedDescription.c_str());
    auto client = std::make_shared<ZPPackageRatings>(*username);
    auto weak = weakSelf();
    // The text goes before the title here, the reverse of this method's own parameters. The
    // callback holds the client until the answer arrives and the screen only weakly.
    client->postRatingReview(stringFor("identifier"), text, title, rate, [weak, client, cardTitle](std::optional<std::string> answer) {
        performOnMainThread([weak, cardTitle, answer = answer.value_or("")] {
            if (auto screen = weak.lock()) {
                // The refresh runs whatever the answer says, and the card then reports it; a
                // missing answer reaches reviewAnswerMessage as an empty string.
                screen->updateRatingInfo();
                screen->showCard(cardTitle, reviewAnswerMessage(answer));
            }
        });
    });
}

} // namespace tessaline
