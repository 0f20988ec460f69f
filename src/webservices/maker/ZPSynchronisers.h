#pragma once
// Copies of the wishlist and of the followed developers kept in the maker account, so they
// survive a reinstall: pushed after every local change, pulled at sign-in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

using AccountListCompletion = std::function<void(std::optional<std::vector<std::string>>)>;

// What a pulled list may hold: an answer past this size or time is no list, items past this
// count are not read, and an item longer than a package identifier or a name can be is left out.
struct AccountListLimits {
    static constexpr std::int64_t kMaximumAnswerBytes = 1 << 20;
    static constexpr double kMaximumAnswerSeconds = 30;
    static constexpr std::size_t kMaximumItems = 1000;
    static constexpr std::size_t kMaximumItemBytes = 256;
};

class ZPPackagesWishlist {
public:
    static ZPPackagesWishlist& sharedInstance();
    // `done` (tests) runs after the answer or the failure.
    void syncWithTheQuorvanAccount(std::function<void()> done = nullptr);
    void retrieveQuorvanAccountWishlist(AccountListCompletion completion);

private:
    ZPPackagesWishlist() = default;
};

class ZPFollowedDevelopers {
public:
    static ZPFollowedDevelopers& sharedInstance();
    void syncWithTheQuorvanAccount(std::function<void()> done = nullptr);
    void retrieveQuorvanAccountFollowedDevelopers(AccountListCompletion completion);
    // Makes every follow change of the developers manager reach the signed-in account; start-up
    // calls it once.
    static void installAsFollowPusher();

private:
    ZPFollowedDevelopers() = default;
};

} // namespace tessaline
