#pragma once
// Copies of the wishlist and of the followed developers kept in the maker account, so they
// survive a reinstall: pushed after every local change, pulled at sign-in.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

using AccountListCompletion = std::function<void(std::optional<std::vector<std::string>>)>;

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
