#pragma once
// The files a source refresh handles besides the store: its downloads kept under the private
// Downloads folder, the first bytes of an answer, the identifiers a previous index listed, and
// the comparison with the raw copy of the last index. Every path is opened through FileSystem,
// never through a link out of the device root.

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

namespace tessaline::refresh {

FILE* openForReading(const std::string& path);

// Whether the first bytes of an answer are an HTML (or XML) document rather than a control file
// or a compressed index.
bool looksLikeWebPage(std::string_view head);
// The first bytes of a downloaded file, for looksLikeWebPage.
std::string headOfFile(const std::string& path);

// `body` written to `path` (a downloadPath), created exclusively; false, leaving no file, on failure.
bool writeDownload(const std::string& path, const std::string& body);
// The session's file moved (or copied) to `path`, the session's file removed; false on failure.
bool keepDownload(const std::string& path, const std::string& downloadedPath);
// The file a download named `name` is kept in ("<Downloads>/<name>"), its folder made.
std::string downloadPath(const std::string& name);

// The identifiers a previous index file listed (its "Package" lines only), in lower case.
std::set<std::string> identifiersOfIndexFile(const std::string& path);
// Whether two files hold the same bytes, read a block at a time.
bool sameContents(const std::string& a, const std::string& b);

} // namespace tessaline::refresh
