#pragma once
// Ordering of Debian package versions as APT orders them. Every "which is newer" decision
// (newest stanza, upgrades, dependency ranges, queue operations) goes through compareVersion.
// Stateless; callable from any thread.

#include <string_view>

namespace tessaline {

// Operator codes, stored by callers that remember how two versions must relate.
enum VersionCompareOperator : int {
    VersionCompareEqual = 0,
    VersionCompareGreaterThan = 1,
    VersionCompareGreaterThanOrEqual = 2,
    VersionCompareLessThan = 3,
    VersionCompareLessThanOrEqual = 4,
    VersionCompareAlwaysTrue = 5,
};

struct VersionCompare {
    // Negative when `version` is older than `other`, 0 when equal, positive when newer.
    // Only the sign carries meaning. A missing version is passed as the empty string.
    static int compareVersion(std::string_view version, std::string_view other);

    // `receiver` compared with `other` (receiver on the left) under an operator code.
    // An unknown code is logged and answers false.
    static bool compareTo(std::string_view receiver, std::string_view other, int compareOperator);

    static bool greaterThan(std::string_view receiver, std::string_view other) { return compareTo(receiver, other, VersionCompareGreaterThan); }
    static bool lessThan(std::string_view receiver, std::string_view other) { return compareTo(receiver, other, VersionCompareLessThan); }
    static bool equalTo(std::string_view receiver, std::string_view other) { return compareTo(receiver, other, VersionCompareEqual); }
    static bool equalToOrGreaterThan(std::string_view receiver, std::string_view other) { return compareTo(receiver, other, VersionCompareGreaterThanOrEqual); }
    static bool equalToOrLessThan(std::string_view receiver, std::string_view other) { return compareTo(receiver, other, VersionCompareLessThanOrEqual); }

    // The two-argument forms: the first version compared with the second.
    static bool isGreaterThan(std::string_view version, std::string_view other) { return greaterThan(version, other); }
    static bool isLessThan(std::string_view version, std::string_view other) { return lessThan(version, other); }
    static bool isEqualTo(std::string_view version, std::string_view other) { return equalTo(version, other); }
    static bool isEqualOrGreaterThan(std::string_view version, std::string_view other) { return equalToOrGreaterThan(version, other); }
    static bool isEqualOrLessThan(std::string_view version, std::string_view other) { return equalToOrLessThan(version, other); }
};

} // namespace tessaline
