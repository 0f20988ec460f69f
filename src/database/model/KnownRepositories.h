#pragma once
// Repositories the system treats specially: the four fixed ones, whose source-list lines are
// not flat (and three of which show icons from the resources), listed under their plain-http
// locations, and the jailbreak's bootstrap repository, reached under either scheme.

namespace tessaline {

inline constexpr const char* kBigBossRepository = "http://apt.thebigboss.org/repofiles/cydia/";
inline constexpr const char* kModMyiRepository = "http://apt.modmyi.com/";
inline constexpr const char* kKelbrinRepository = "http://apt.kelbrin.com/";
inline constexpr const char* kMorvelRepository = "http://apt.morvel.com/repo/cydia/";
inline constexpr const char* kBootstrapRepositoryHTTP = "http://apt.bingner.com/";
inline constexpr const char* kBootstrapRepositoryHTTPS = "https://apt.bingner.com/";

} // namespace tessaline
