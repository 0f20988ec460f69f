#pragma once
// Fetches the setup the account backed up (configured sources and installed packages) from the
// maker's web service. The answer is outside data: it is read within a size limit and a
// time-out, and only string entries of the two lists are kept.

#include "platform/ZPError.h"
#include "platform/net/URLSession.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

struct ZPRetrievedSetup {
    std::vector<std::string> sources;
    std::vector<std::string> packages;
    bool isEmpty() const { return sources.empty() && packages.empty(); }
};

class ZPSetupRetrieval {
public:
    static constexpr const char* kPath = "setup/retrievesetup.php";
    static constexpr const char* kRetrievalErrorText = "There was an error during the backup retrieval, contact us or retry later.";
    // A backup is two short lists of text; anything far larger is not one.
    static constexpr std::int64_t kMaximumAnswerBytes = 4 << 20;
    static constexpr double kTimeoutSeconds = 30;
    static constexpr std::size_t kMaximumEntries = 10000;
    static constexpr std::size_t kMaximumEntryLength = 2048;

    // What the retrieval came to: a text to show, or the backup's content.
    struct Outcome {
        std::optional<std::string> message;
        ZPRetrievedSetup setup;
    };

    // "key=Pelandrix&userID=<id>", the id as an unsigned decimal: the fields and the id exactly as
    // the backup sends them, or the service finds nothing to restore.
    static std::string retrievalBody(std::uint32_t userID);
    // The backup of a JSON object with the arrays "sources" and "packages"; nothing when the
    // text is not a JSON object. Entries that are not non-empty strings of a sane length are
    // skipped, duplicates kept once in first-seen order, and each list stops at its limit.
    static std::optional<ZPRetrievedSetup> parseBackup(const std::string& data);
    // The transport error's description; the retrieval error for "Error", a failed answer or an
    // unreadable backup; otherwise the backup (which may be empty).
    static Outcome outcomeForAnswer(const std::string& body, const std::optional<HTTPURLResponse>& response, const std::optional<ZPError>& error);

    // POSTs the body once on a no-cache session; `completion` runs once, on a network thread.
    // The answer must be complete within `timeoutSeconds`.
    static void retrieveSetup(std::uint32_t userID, std::function<void(Outcome)> completion, double timeoutSeconds = kTimeoutSeconds);
};

} // namespace tessaline
